// The one-pass group reader of the service parser must answer exactly as the group reads it
// replaces: translations, escapes, list forms, typed values, keys that only look localized,
// and a change of language between two readers; with the texts of a thread shared or not.
#include "zoconfiggroup.h"
#include "zoconfiggroupreader_p.h"
#include "zodesktopfile.h"
#include "zotestenvironment.h"

#include <QTest>

#include <memory>

namespace
{
// Backslashes are doubled for C++: the file itself holds two\;half, \sof \tthings and a doubled
// backslash before %U. Comment has a German line but no plain one, and Empty and Hidden have a key
// without a value, so that a key that is absent, empty or only translated can be told apart.
const char Contents[] = "[Desktop Entry]\n"
                        "Name=Plain\n"
                        "Name[de]=Deutsch\n"
                        "Name[de_AT]=Austria\n"
                        "Name[de][de]=looks localized twice\n"
                        "Comment[de]=only translated\n"
                        "GenericName=Viewer\\sof \\tthings\n"
                        "Exec=app --opt=\"a b\" \\\\%U\n"
                        "Keywords=one;two\\;half;three;\n"
                        "Keywords[de]=eins;zwei;\n"
                        "X-ZOX-Keywords=a,b\\,c\n"
                        "Categories=Utility;;Qt;\n"
                        "MimeType=;text/plain\n"
                        "X-List=a,b,,c,\n"
                        "X-Separators=;;\n"
                        "Terminal=true\n"
                        "NoDisplay= yes \n"
                        "AllowDefault=not a bool\n"
                        "InitialPreference=7\n"
                        "Hidden=\n"
                        "Path=$ZOTEST_DIR/sub\n"
                        "Empty=\n"
                        "Gr\xc3\xbc\xc3\x9f=utf-8 key\n"
                        "\n[Other]\nName=Elsewhere\n";

// A Qt message handler has no argument for the caller's own data, so the list to fill is reached
// through this pointer. It is null outside warningsOf(), and the handler then drops the message.
QStringList *t_warnings = nullptr;

void collectWarning(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (t_warnings) {
        t_warnings->append(message);
    }
}

// The messages that f logs, each followed by what f returned.
template<typename F>
QStringList warningsOf(F f)
{
    QStringList warnings;
    t_warnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    const auto result = f();
    // The old handler goes back before the pointer is cleared. The list is a local, so the pointer
    // must not outlive this call.
    qInstallMessageHandler(previous);
    t_warnings = nullptr;
    // The result goes last, as text: a call that logs nothing and returns true gives just
    // {"true"}. Comparing two such lists checks the messages and the value together.
    warnings.append(QVariant(result).toString());
    return warnings;
}

// "Missing" has no line in Contents, so it exercises the defaults. The keys with brackets are
// asked for literally, as a caller would who takes a file's raw key.
const char *const Keys[] = {"Name", "Comment", "GenericName", "Exec", "Keywords", "X-ZOX-Keywords", "Terminal",
                            "NoDisplay", "AllowDefault", "InitialPreference", "Hidden", "Path", "Empty",
                            "Name[de]", "Name[de][de]", "Missing", "Categories", "MimeType", "X-List", "X-Separators", "Gr\xc3\xbc\xc3\x9f"};
}

class ZoConfigGroupReaderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersAsTheGroup_data();
    void answersAsTheGroup();
    void missingGroup();
    void sharedTextsAreOneCopyPerThread();
};

void ZoConfigGroupReaderTest::answersAsTheGroup_data()
{
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<bool>("shared");
    // Four languages in two modes make eight rows. Contents gives de_AT a Name of its own, de_DE
    // only Name[de], and fr no translation.
    for (bool shared : {false, true}) {
        const char *mode = shared ? " shared texts" : "";
        QTest::addRow("C%s", mode) << QByteArray("C") << shared;
        QTest::addRow("de_DE%s", mode) << QByteArray("de_DE.UTF-8") << shared;
        QTest::addRow("de_AT%s", mode) << QByteArray("de_AT.UTF-8") << shared;
        QTest::addRow("fr%s", mode) << QByteArray("fr_FR.UTF-8") << shared;
    }
}

void ZoConfigGroupReaderTest::answersAsTheGroup()
{
    QFETCH(QByteArray, language);
    QFETCH(bool, shared);
    // Held by pointer so that a row can go without a scope. It is declared before the reader and
    // so is destroyed after it.
    std::unique_ptr<ZoConfigGroupReader::SharedTexts> scope(shared ? new ZoConfigGroupReader::SharedTexts : nullptr);
    ZoTestEnvironment env(ZoTestEnvironment::Default, language);
    // Contents has Path=$ZOTEST_DIR/sub, so the variable needs a value before the path reads are
    // compared.
    env.setEnv("ZOTEST_DIR", "/opt/zotest");
    const ZoDesktopFile file(env.writeFile(QStringLiteral("usr/share/applications/r.desktop"), Contents));
    const ZoConfigGroup group = file.desktopGroup();
    const ZoConfigGroupReader reader(group);
    QVERIFY(reader.exists());

    for (const char *key : Keys) {
        const QLatin1String k(key);
        // The reader is asked with the key's raw UTF-8 bytes and the group with decoded text. For
        // the last key that is 6 bytes against 4 characters, and both must find the same line.
        const QString name = QString::fromUtf8(key);
        QCOMPARE(reader.hasKey(k), group.hasKey(name));
        QCOMPARE(reader.readEntry(k), group.readEntry(name, QString()));
        // Qt's == takes a null string and an empty one as equal, so the comparison above would
        // miss a reader that returns "" where the group returns null.
        QCOMPARE(reader.readEntry(k).isNull(), group.readEntry(name, QString()).isNull());
        QCOMPARE(reader.readEntry(k, QStringLiteral("default")), group.readEntry(name, QStringLiteral("default")));
        QCOMPARE(reader.readListEntry(k), group.readEntry(name, QStringList()));
        QCOMPARE(reader.readXdgListEntry(k), group.readXdgListEntry(name));
        QCOMPARE(reader.readEntryUntranslated(k), group.readEntryUntranslated(name));
        QCOMPARE(reader.readPathEntry(k), group.readPathEntry(name, QString()));
        QCOMPARE(reader.readIntEntry(k, -3), group.readEntry(name, -3));
        // Both defaults are tried, because with one alone an answer taken from the default could
        // pass for one parsed from the value.
        for (bool aDefault : {false, true}) {
            // A value that is no bool warns the same way through either.
            const QStringList readerWarnings = warningsOf([&] { return reader.readBoolEntry(k, aDefault); });
            const QStringList groupWarnings = warningsOf([&] { return group.readEntry(name, aDefault); });
            QCOMPARE(readerWarnings, groupWarnings);
            QCOMPARE(reader.readBoolEntry(k, aDefault), group.readEntry(name, aDefault));
        }
    }

    // What entryMap() lists, key by key in file order.
    QMap<QString, QString> listed;
    // QMap sorts by key, so the order of the walk is kept in a list of its own.
    QStringList order;
    reader.forEachKey([&](QLatin1String key) {
        order.append(ZoConfigGroupReader::keyText(key));
        listed.insert(ZoConfigGroupReader::keyText(key), reader.readListedEntry(key));
        // A failed QCOMPARE returns only from the lambda: the failure is recorded and the walk
        // goes on with the next key.
        QCOMPARE(reader.readListedEntryShared(key), reader.readListedEntry(key));
        QCOMPARE(reader.readListedEntryShared(key).isNull(), reader.readListedEntry(key).isNull());
    });
    QCOMPARE(order, group.keyList());
    QCOMPARE(listed, group.entryMap());
    // Name has an untranslated line, while Comment occurs only as Comment[de], which does not
    // count as a plain key.
    QVERIFY(reader.hasPlainKey(QLatin1String("Name")));
    QVERIFY(!reader.hasPlainKey(QLatin1String("Comment")));
}

void ZoConfigGroupReaderTest::missingGroup()
{
    ZoTestEnvironment env;
    const ZoDesktopFile file(env.writeFile(QStringLiteral("usr/share/applications/r.desktop"), Contents));
    // Contents has no action group of this name, so the reader is built on a group that does not
    // exist. It must then hand back the caller's defaults and visit no key.
    const ZoConfigGroupReader reader(file.actionGroup(QStringLiteral("none")));
    QVERIFY(!reader.exists());
    QVERIFY(!reader.hasKey(QLatin1String("Name")));
    QVERIFY(reader.readEntry(QLatin1String("Name")).isNull());
    QCOMPARE(reader.readBoolEntry(QLatin1String("Name"), true), true);
    int keys = 0;
    reader.forEachKey([&](QLatin1String) { ++keys; });
    QCOMPARE(keys, 0);
}

ZO_ISOLATED_TEST_MAIN(ZoConfigGroupReaderTest)
// Equal keys, list items and short values of two files are one text while a scope lives, and
// copies again once it is gone; a long value is always the file's own.
void ZoConfigGroupReaderTest::sharedTextsAreOneCopyPerThread()
{
    ZoTestEnvironment env;
    // Long enough not to count as a short value, so both files must return their own copy of it
    // below.
    const QByteArray longValue(100, 'x');
    const QByteArray contents = "[Desktop Entry]\nMimeType=text/plain;image/png;\nX-Flag=true\nX-Long=" + longValue + "\n";
    const ZoDesktopFile first(env.writeFile(QStringLiteral("usr/share/applications/a.desktop"), contents));
    const ZoDesktopFile second(env.writeFile(QStringLiteral("usr/share/applications/b.desktop"), contents));
    const QLatin1String mimeKey("MimeType");
    const QLatin1String flagKey("X-Flag");
    const QLatin1String longKey("X-Long");
    // Equal text is not enough: the buffers must have the same address. Copies of one QString
    // share their buffer, while two strings built separately do not.
    auto sameText = [](const QString &a, const QString &b) { return a == b && a.constData() == b.constData(); };

    // Declared outside the block so that these strings are still held after the scope is gone.
    QStringList firstTypes;
    {
        // The scope comes before both readers, so it covers every read in the block and is
        // destroyed after them.
        const ZoConfigGroupReader::SharedTexts scope;
        const ZoConfigGroupReader a(first.desktopGroup());
        const ZoConfigGroupReader b(second.desktopGroup());
        firstTypes = a.readXdgListEntry(mimeKey);
        const QStringList secondTypes = b.readXdgListEntry(mimeKey);
        QCOMPARE(firstTypes, QStringList({QStringLiteral("text/plain"), QStringLiteral("image/png")}));
        QVERIFY(sameText(firstTypes.at(0), secondTypes.at(0)));
        QVERIFY(sameText(firstTypes.at(1), secondTypes.at(1)));
        QVERIFY(sameText(a.readListedEntryShared(flagKey), b.readListedEntryShared(flagKey)));
        QVERIFY(sameText(ZoConfigGroupReader::keyText(flagKey), ZoConfigGroupReader::keyText(flagKey)));
        QCOMPARE(a.readListedEntryShared(longKey), QString::fromLatin1(longValue));
        // Both temporaries live until the end of the full expression, so the second cannot reuse
        // freed memory of the first and look like the same text.
        QVERIFY(!sameText(a.readListedEntryShared(longKey), b.readListedEntryShared(longKey)));
    }
    // The texts handed out outlive the scope; new reads are copies of their own.
    QCOMPARE(firstTypes.at(0), QStringLiteral("text/plain"));
    const ZoConfigGroupReader b(second.desktopGroup());
    // firstTypes still holds the text from the scope, which rules out an equal address by reuse of
    // its memory.
    QVERIFY(!sameText(firstTypes.at(0), b.readXdgListEntry(mimeKey).at(0)));
}

#include "tst_zoconfiggroupreader.moc"
