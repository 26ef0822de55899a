// zoquery explain, run as a user runs it, on a tree whose every offer has a reason fixed by hand.
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace
{
using Run = ZoProcessResult;

Run zoquery(const QStringList &arguments)
{
    return zoRunProgram(QStringLiteral("zoquery"), arguments);
}

// Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two entries, not
// three. Empty output gives an empty list, on which value(0) is an empty string but last() must
// not be called.
QStringList lines(const QByteArray &text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Runs explain with --json and returns the parsed answer. An empty id is left off the command
// line, which asks about all applications of the type. A failing run does not stop the test here:
// it logs a warning, and output that is not a JSON object comes back as an empty one, so the
// caller's own comparisons have to catch it.
QJsonObject explain(const QString &mimeType, const QString &id = QString())
{
    QStringList arguments{QStringLiteral("--json"), QStringLiteral("explain"), mimeType};
    if (!id.isEmpty()) {
        arguments.append(id);
    }
    const Run run = zoquery(arguments);
    if (run.exitCode != 0) {
        qWarning() << "explain failed:" << run.exitCode << run.err;
    }
    return QJsonDocument::fromJson(run.out).object();
}

// Returns the first entry with this storage id, or an empty object if there is none. Callers rely
// on that: isEmpty() means "not listed", and reading a key from the result gives an empty value.
QJsonObject findById(const QJsonArray &array, const QString &id)
{
    for (const QJsonValue &value : array) {
        if (value.toObject().value(QStringLiteral("storageId")).toString() == id) {
            return value.toObject();
        }
    }
    return QJsonObject();
}
}

// All slots share one environment, set up once. After initTestCase() they just run queries and add
// no files to the tree, so they do not depend on the order they run in. Expected values are
// written out in the data functions and must be changed along with the explain fixtures.
class ZoQueryExplainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the other slots, and a failed QVERIFY here keeps them from
    // running on an incomplete tree.
    void initTestCase()
    {
        m_env.reset(new ZoTestEnvironment);
        // The desktop name decides which results are right: zox-mimeapps.list counts as
        // desktop-specific, OnlyShowIn=OTHER excludes an application and NotShowIn=ZOX hides one.
        m_env->setEnv("XDG_CURRENT_DESKTOP", "ZOX");
        QVERIFY(m_env->copyFixture(QStringLiteral("explain/share"), QStringLiteral("usr/share")));
        QVERIFY(m_env->copyFixture(QStringLiteral("explain/etc"), QStringLiteral("etc")));
        QVERIFY(m_env->copyFixture(QStringLiteral("explain/home-config"), QStringLiteral("home/.config")));
    }
    // Releases the environment as soon as the last test is done instead of when the test object is
    // destroyed.
    void cleanupTestCase() { m_env.reset(); }

    void reasons_data();
    void reasons();
    void leftOut_data();
    void leftOut();
    void agreesWithMimeAndDefault_data();
    void agreesWithMimeAndDefault();
    void aliasAndParents();
    void oneApplication();
    void textOutput();
    void errors();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
};

// Preferences: three association files, most important first: the user's zox-mimeapps.list
// (defaults 1125), the user's mimeapps.list (1050, defaults 1075), the system's (1000, defaults
// 1025); the desktop files' InitialPreference counts below them.
void ZoQueryExplainTest::reasons_data()
{
    // position counts from 1 over the full list, including applications not shown in this desktop.
    // For text/plain, pinned.desktop holds place 3 with shown false, and viewer.desktop still
    // comes fourth.
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("preference");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file"); // the end of the file the reason names
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("shown");

    QTest::newRow("user default") << "text/plain" << "editor.desktop" << 1 << 1075 << "default-application"
                                  << "home/.config/mimeapps.list" << "Default Applications" << true;
    // The first association in the system's file gets that file's full base value, 1000, and falls
    // behind the user's default at 1075.
    QTest::newRow("system association") << "text/plain" << "picker.desktop" << 2 << 1000 << "association"
                                        << "etc/xdg/mimeapps.list" << "Added Associations" << true;
    // 999 is one step below picker.desktop's 1000. An id that matches no application must not use
    // up a step, or this would be 998.
    QTest::newRow("unknown id costs no rank") << "text/plain" << "pinned.desktop" << 3 << 999 << "association"
                                              << "etc/xdg/mimeapps.list" << "Added Associations" << false;
    QTest::newRow("desktop file") << "text/plain" << "viewer.desktop" << 4 << 1 << "desktop-file"
                                  << "applications/viewer.desktop" << "" << true;
    // The desktop-specific file has the highest base, so its default comes first with 1125.
    QTest::newRow("desktop-specific default") << "image/png" << "desk.desktop" << 1 << 1125 << "default-application"
                                              << "home/.config/zox-mimeapps.list" << "Default Applications" << true;
    // The line in the user's file is written under an alias of the type, yet has to count for
    // text/x-csrc. Being an added association, it gets 1050 and not the 1075 of a default.
    QTest::newRow("alias key") << "text/x-csrc" << "viewer.desktop" << 1 << 1050 << "association"
                               << "home/.config/mimeapps.list" << "Added Associations" << true;
    QTest::newRow("not allowed as default") << "text/x-csrc" << "csource.desktop" << 2 << 1 << "desktop-file"
                                            << "applications/csource.desktop" << "" << true;
    // Inherited offers follow the type's own, whatever their preference: editor.desktop keeps the
    // 1075 it has for text/plain but stands behind csource.desktop with 1. The file and group are
    // empty because the reason names a parent type instead.
    QTest::newRow("inherited") << "text/x-csrc" << "editor.desktop" << 3 << 1075 << "inherited"
                               << "" << "" << true;
}

void ZoQueryExplainTest::reasons()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, id);
    QFETCH(int, position);
    QFETCH(int, preference);
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, group);
    QFETCH(bool, shown);

    const QJsonObject app = findById(explain(mimeType).value(QStringLiteral("applications")).toArray(), id);
    // Without this stop, an application missing from the list would show up as a puzzling position
    // 0 in the next comparison.
    QVERIFY2(!app.isEmpty(), qPrintable(id));
    QCOMPARE(app.value(QStringLiteral("position")).toInt(), position);
    QCOMPARE(app.value(QStringLiteral("preference")).toInt(), preference);
    QCOMPARE(app.value(QStringLiteral("shownInCurrentDesktop")).toBool(), shown);
    const QJsonObject reason = app.value(QStringLiteral("reason")).toObject();
    QCOMPARE(reason.value(QStringLiteral("kind")).toString(), kind);
    // Compares just the end of the path, as the start depends on where the environment's root
    // lies. Rows with an empty file skip the check.
    QVERIFY2(file.isEmpty() || reason.value(QStringLiteral("file")).toString().endsWith(file), qPrintable(reason.value(QStringLiteral("file")).toString()));
    // A missing key reads as an empty string, so rows with an empty group pass whether the key is
    // absent or empty.
    QCOMPARE(reason.value(QStringLiteral("group")).toString(), group);
}

// Each row is an application that must be missing from the offers, with the cause explain has to
// give and the text that proves it: the file, program or desktop entry line responsible.
void ZoQueryExplainTest::leftOut_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text"); // part of the explanation

    QTest::newRow("removed association") << "text/plain" << "dropped.desktop" << "removed" << "etc/xdg/mimeapps.list";
    QTest::newRow("TryExec missing") << "text/plain" << "missing.desktop" << "tryexec-missing" << "/nonexistent/missing-program";
    QTest::newRow("other desktop") << "text/plain" << "elsewhere.desktop" << "not-in-this-desktop" << "OnlyShowIn=OTHER";
    // The same pinned.desktop is listed for text/plain, with shown false, because an association
    // file names it there. For image/png it is expected among those left out.
    QTest::newRow("hidden here") << "image/png" << "pinned.desktop" << "not-in-this-desktop" << "NotShowIn=ZOX";
}

void ZoQueryExplainTest::leftOut()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, id);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    const QJsonObject answer = explain(mimeType);
    // Both halves matter: the application must be absent from the offers and present in leftOut.
    // If it is in neither, entry is empty and the kind comparison below fails.
    QVERIFY(findById(answer.value(QStringLiteral("applications")).toArray(), id).isEmpty());
    const QJsonObject entry = findById(answer.value(QStringLiteral("leftOut")).toArray(), id);
    QCOMPARE(entry.value(QStringLiteral("kind")).toString(), kind);
    QVERIFY2(entry.value(QStringLiteral("text")).toString().contains(text), qPrintable(entry.value(QStringLiteral("text")).toString()));
}

void ZoQueryExplainTest::agreesWithMimeAndDefault_data()
{
    QTest::addColumn<QString>("mimeType");
    // text/x-c is an alias of text/x-csrc, so the pair checks that all three commands resolve
    // aliases alike.
    for (const char *type : {"text/plain", "image/png", "text/x-c", "text/x-csrc", "application/pdf"}) {
        QTest::newRow(type) << QString::fromLatin1(type);
    }
}

// Every order and default explain prints is the one the other two commands give.
void ZoQueryExplainTest::agreesWithMimeAndDefault()
{
    QFETCH(QString, mimeType);
    const QJsonObject answer = explain(mimeType);
    QStringList shownOrder;
    QString markedDefault;
    const QJsonArray apps = answer.value(QStringLiteral("applications")).toArray();
    for (const QJsonValue &value : apps) {
        const QJsonObject app = value.toObject();
        if (app.value(QStringLiteral("shownInCurrentDesktop")).toBool()) {
            shownOrder.append(app.value(QStringLiteral("storageId")).toString());
            // mimePosition counts just the shown applications, so it can be lower than position.
            // For text/plain, editor and picker get 1 and 2, pinned is skipped, and viewer gets 3
            // although its position is 4. As the id was appended just before, the list's size is
            // the expected number.
            QCOMPARE(app.value(QStringLiteral("mimePosition")).toInt(), shownOrder.size());
        }
        // Stands outside the shown test, so a default flag on a hidden application is noticed too
        // and compared with what the default command prints.
        if (app.value(QStringLiteral("default")).toBool()) {
            markedDefault = app.value(QStringLiteral("storageId")).toString();
        }
    }
    QCOMPARE(shownOrder, lines(zoquery({QStringLiteral("mime"), mimeType}).out));

    const Run byDefault = zoquery({QStringLiteral("default"), mimeType});
    const QStringList defaultLines = lines(byDefault.out);
    // value(0) gives an empty string when the default command prints nothing, and markedDefault is
    // then expected to be empty as well, so a type without a default needs no special case.
    QCOMPARE(markedDefault, defaultLines.value(0));
    QCOMPARE(answer.value(QStringLiteral("default")).toObject().value(QStringLiteral("storageId")).toString(),
             defaultLines.value(0));
    // first() must not be called on an empty array. Where there are offers, the default has to be
    // the first of the whole list, not just the first one shown.
    if (!apps.isEmpty()) {
        QCOMPARE(apps.first().toObject().value(QStringLiteral("storageId")).toString(), defaultLines.value(0));
    }
}

// Asks by the alias and expects the answer under the real name, with the spelling that was typed
// kept in "given". Level 1 marks a direct parent.
void ZoQueryExplainTest::aliasAndParents()
{
    const QJsonObject answer = explain(QStringLiteral("text/x-c"));
    QCOMPARE(answer.value(QStringLiteral("mimeType")).toString(), QStringLiteral("text/x-csrc"));
    QCOMPARE(answer.value(QStringLiteral("given")).toString(), QStringLiteral("text/x-c"));
    const QJsonArray parents = answer.value(QStringLiteral("parents")).toArray();
    QVERIFY(!parents.isEmpty());
    QCOMPARE(parents.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("text/plain"));
    QCOMPARE(parents.first().toObject().value(QStringLiteral("level")).toInt(), 1);

    // The inherited offer names its parent and, there, the line it came from.
    const QJsonObject editor = findById(answer.value(QStringLiteral("applications")).toArray(), QStringLiteral("editor.desktop"));
    const QJsonObject reason = editor.value(QStringLiteral("reason")).toObject();
    QCOMPARE(reason.value(QStringLiteral("parent")).toString(), QStringLiteral("text/plain"));
    QVERIFY(reason.value(QStringLiteral("level")).toInt() >= 1);
    // "via" holds the reason the offer has for the parent type: editor.desktop is the user's
    // default for text/plain, as the "user default" row expects.
    QCOMPARE(reason.value(QStringLiteral("via")).toObject().value(QStringLiteral("kind")).toString(),
             QStringLiteral("default-application"));
}

// With an id given, the answer is narrowed to that application and takes one of three forms: one
// entry in applications, one in leftOut, or a notOffered text if the type has no link to it.
void ZoQueryExplainTest::oneApplication()
{
    const QJsonObject listed = explain(QStringLiteral("text/plain"), QStringLiteral("picker.desktop"));
    QCOMPARE(listed.value(QStringLiteral("applications")).toArray().size(), 1);
    QVERIFY(listed.value(QStringLiteral("leftOut")).toArray().isEmpty());

    const QJsonObject dropped = explain(QStringLiteral("text/plain"), QStringLiteral("missing.desktop"));
    QVERIFY(dropped.value(QStringLiteral("applications")).toArray().isEmpty());
    QCOMPARE(dropped.value(QStringLiteral("leftOut")).toArray().size(), 1);

    // A desktop-specific file only names defaults: its added association does not count.
    const QJsonObject notOffered = explain(QStringLiteral("image/png"), QStringLiteral("elsewhere.desktop"));
    // elsewhere.desktop is a known application, so this is an answer and not an error; errors()
    // covers an id that no application has.
    QVERIFY(notOffered.value(QStringLiteral("notOffered")).toString().contains(QLatin1String("not offered")));
}

// Checks the plain output for text/plain by samples: the heading, a numbered offer with its name,
// a left-out application and the closing sentence on the default.
void ZoQueryExplainTest::textOutput()
{
    const Run run = zoquery({QStringLiteral("explain"), QStringLiteral("text/plain")});
    QCOMPARE(run.exitCode, 0);
    const QStringList text = lines(run.out);
    QVERIFY(text.contains(QStringLiteral("MIME type: text/plain")));
    QVERIFY(run.out.contains("1. editor.desktop (Editor)"));
    QVERIFY(run.out.contains("dropped.desktop: the \"Removed Associations\" line"));
    // Calling last() is fine here because the check for the heading has already shown that the
    // list is not empty. The closing line has to repeat the preference and the group that
    // reasons_data() expects for editor.desktop.
    QVERIFY2(text.last().startsWith(QLatin1String("editor.desktop is the default: it comes first (preference 1075: "
                                                  "the \"Default Applications\" line")),
             qPrintable(text.last()));
}

// An unknown type or application is a question without an answer and exits with 1; leaving out the
// type is a wrong command line and exits with 2. Asking for help is no error, so its text goes to
// standard output with exit code 0.
void ZoQueryExplainTest::errors()
{
    QCOMPARE(zoquery({QStringLiteral("explain"), QStringLiteral("no/such-type")}).exitCode, 1);
    QCOMPARE(zoquery({QStringLiteral("explain"), QStringLiteral("text/plain"), QStringLiteral("nothing.desktop")}).exitCode, 1);
    QCOMPARE(zoquery({QStringLiteral("explain")}).exitCode, 2);
    const Run help = zoquery({QStringLiteral("explain"), QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: zoquery [--json] explain"));
}

ZO_ISOLATED_TEST_MAIN(ZoQueryExplainTest)

#include "tst_zoqueryexplain.moc"
