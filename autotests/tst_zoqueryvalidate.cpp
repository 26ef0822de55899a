// zoquery validate on desktop-entry files with one fault each, as a user runs it.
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
}

// Each data row of faults() is a file with its expected verdict, checked through the JSON and the
// text output. The other tests cover what one file in a neutral directory can't show: several
// files at once, the place of a file, and the command line itself.
class ZoQueryValidateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each data row, so every row starts with an empty
    // environment and can reuse the name work/sample.desktop. cleanup() runs after a failed check
    // as well.
    void init() { m_env.reset(new ZoTestEnvironment); }
    void cleanup() { m_env.reset(); }
    void faults_data();
    void faults();
    void severalFiles();
    void insideApplications();
    void usage();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoQueryValidateTest::faults_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("line"); // of the problem, 0 when there is none
    QTest::addColumn<QString>("problem");
    // What the file turns into is separate from the exit code: an entry may become nothing and
    // still give 0.
    QTest::addColumn<QString>("becomes");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("sound application") << QByteArray("[Desktop Entry]\nName=Ok\nExec=ok %f\nMimeType=text/plain;\n") << 0
                                       << "" << "application" << 0;
    QTest::newRow("sound service") << QByteArray("[Desktop Entry]\nType=Service\nName=Part\nX-ZOX-Library=part\n") << 0 << ""
                                   << "service" << 0;
    QTest::newRow("application without Exec") << QByteArray("# a comment\n[Desktop Entry]\nType=Application\nName=NoExec\n") << 2
                                              << "but no Exec line" << "nothing" << 1;
    QTest::newRow("wrong Type") << QByteArray("[Desktop Entry]\nName=Link\nType=Link\nURL=https://example.org\n") << 3
                                << "has Type= \"Link\" instead of" << "nothing" << 1;
    QTest::newRow("unknown group") << QByteArray("[Desktop Entry]\nName=G\nExec=g\n\n[Extras]\nKey=value\n") << 5
                                   << "unknown group [Extras]" << "application" << 0;
    // The C++ literal doubles the backslash; the file holds one backslash followed by q.
    QTest::newRow("bad escape") << QByteArray("[Desktop Entry]\nName=E\nExec=e\nComment=one\\qtwo\n") << 4
                                << "bad escape \\q in Comment" << "application" << 0;
    QTest::newRow("escape at the end") << QByteArray("[Desktop Entry]\nName=E\nExec=e\nComment=one\\\n") << 4
                                       << "bad escape \\ at the end" << "application" << 0;
    QTest::newRow("not a key line") << QByteArray("[Desktop Entry]\nName=K\nExec=k\nno equals sign\n") << 4
                                    << "not a key=value line" << "application" << 0;
    QTest::newRow("key outside a group") << QByteArray("Name=Early\n[Desktop Entry]\nName=K\nExec=k\n") << 1
                                         << "outside any group" << "application" << 0;
    QTest::newRow("ignored key") << QByteArray("[Desktop Entry]\nEncoding=UTF-8\nName=K\nExec=k\n") << 2
                                 << "Encoding is ignored" << "application" << 0;
    QTest::newRow("unknown key") << QByteArray("[Desktop Entry]\nName=K\nExec=k\nColour=red\n") << 4
                                 << "Colour is no standard key" << "application" << 0;
    QTest::newRow("action not listed") << QByteArray("[Desktop Entry]\nName=K\nExec=k\n[Desktop Action new]\nName=New\nExec=k --new\n")
                                       << 4 << "not listed in Actions" << "application" << 0;
    // The empty element is the one between the two semicolons. A semicolon at the end is no fault,
    // as the first row with "text/plain;" shows.
    QTest::newRow("empty MimeType element") << QByteArray("[Desktop Entry]\nName=M\nExec=m\nMimeType=text/plain;;image/png;\n") << 4
                                            << "has an empty MimeType!" << "application" << 0;
    // Hidden here, and a missing TryExec program in the next row, are proper ways to say that
    // there is nothing to offer: no problem is listed and the exit code stays 0.
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nName=H\nExec=h\nHidden=true\n") << 0 << "" << "nothing" << 0;
    QTest::newRow("TryExec missing") << QByteArray("[Desktop Entry]\nName=T\nExec=t\nTryExec=/nonexistent/t\n") << 0 << ""
                                     << "nothing" << 0;
    QTest::newRow("no desktop group") << QByteArray("[Something]\nName=S\n") << 1 << "unknown group [Something]" << "nothing" << 1;
}

void ZoQueryValidateTest::faults()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, line);
    QFETCH(QString, problem);
    QFETCH(QString, becomes);
    QFETCH(int, exitCode);

    const QString path = m_env->writeFile(QStringLiteral("work/sample.desktop"), contents);
    const Run run = zoquery({QStringLiteral("--json"), QStringLiteral("validate"), path});
    QCOMPARE(run.exitCode, exitCode);
    const QJsonObject result = QJsonDocument::fromJson(run.out).array().first().toObject();
    QCOMPARE(result.value(QStringLiteral("becomes")).toString(), becomes);
    const QJsonArray problems = result.value(QStringLiteral("problems")).toArray();
    // Without an expected problem the list has to be empty, not merely lack a known text. The text
    // form isn't checked then, since there is no line to look for.
    if (problem.isEmpty()) {
        QVERIFY2(problems.isEmpty(), run.out.constData());
        return;
    }
    // A file may give several problems in any order, so one match is enough, but line and text
    // must match in the same entry.
    bool found = false;
    for (const QJsonValue &value : problems) {
        const QJsonObject object = value.toObject();
        found = found
            || (object.value(QStringLiteral("line")).toInt() == line
                && object.value(QStringLiteral("text")).toString().contains(problem));
    }
    QVERIFY2(found, run.out.constData());

    // The text form names the file and the line, as a compiler does.
    const Run text = zoquery({QStringLiteral("validate"), path});
    QVERIFY2(text.out.contains(QStringLiteral("%1:%2: ").arg(path).arg(line).toUtf8()), text.out.constData());
}

void ZoQueryValidateTest::severalFiles()
{
    const QString good = m_env->writeFile(QStringLiteral("work/good.desktop"), "[Desktop Entry]\nName=G\nExec=g\n");
    const QString bad = m_env->writeFile(QStringLiteral("work/bad.desktop"), "[Desktop Entry]\nName=B\n");
    const Run run = zoquery({QStringLiteral("validate"), good, bad});
    // One bad file sets the exit code for the whole run, yet both files get their verdict in the
    // output.
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.contains((good + QLatin1String(": becomes application\n")).toUtf8()));
    QVERIFY(run.out.contains((bad + QLatin1String(": becomes nothing: the parse rejects it (line 1)\n")).toUtf8()));
    QCOMPARE(zoquery({QStringLiteral("validate"), m_env->root() + QStringLiteral("/missing.desktop")}).exitCode, 1);
}

// Where the builder looks, the file is judged by its place too: a service is no application.
void ZoQueryValidateTest::insideApplications()
{
    // The same content as a service in work/ would pass, as the "sound service" row shows; only
    // the directory makes it a fault.
    const QString path = m_env->writeFile(QStringLiteral("usr/share/applications/part.desktop"),
                                          "[Desktop Entry]\nType=Service\nName=Part\n");
    const Run run = zoquery({QStringLiteral("validate"), path});
    QCOMPARE(run.exitCode, 1);
    // The inner quotes are accepted with or without a backslash before them, so the check doesn't
    // depend on how the message was quoted on its way to the output.
    QVERIFY2(run.out.contains("instead of \\\"Shared Data\\\"/zoservices5") || run.out.contains("instead of \"Shared Data\"/zoservices5"),
             run.out.constData());
}

void ZoQueryValidateTest::usage()
{
    // 2 stands for a call without files, 0 for help that was asked for.
    QCOMPARE(zoquery({QStringLiteral("validate")}).exitCode, 2);
    const Run help = zoquery({QStringLiteral("validate"), QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: zoquery [--json] validate"));
}

ZO_ISOLATED_TEST_MAIN(ZoQueryValidateTest)

#include "tst_zoqueryvalidate.moc"
