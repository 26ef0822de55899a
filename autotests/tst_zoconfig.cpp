// Configuration files: values survive a round trip, the user's file keeps what we did not
// change, the cascade order holds, bad input never stops the reader, and a failed or
// concurrent write never loses data.
#include "zoauthorized.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zosharedconfig.h"
#include "zotestenvironment.h"
#include "zovarnex.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <climits>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace
{
// Gives the same empty array for a missing file, one that cannot be opened and an empty one.
// Comparing with expected text therefore fails for a missing file too, while a test that needs the
// file to be absent has to ask QFile::exists() instead.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the path without looking at the disk, so it serves for files that a test expects not to
// exist as well. It names the same place that the tests fill through writeFile() with a
// "home/.config/" prefix.
QString configFile(const ZoTestEnvironment &env, const QString &name)
{
    return env.configHome() + QLatin1Char('/') + name;
}

// Sets the cache's check interval, which also paces the rereading of the default
// configuration, until destroyed.
class CheckInterval
{
public:
    // The old value is saved in the initializer list, before the body overwrites the global. Saved
    // any later, it would be the test's own interval and the destructor would restore nothing.
    explicit CheckInterval(int ms)
        : m_saved(zovarnex_ms_between_checks)
    {
        zovarnex_ms_between_checks = ms;
    }
    // Runs on every way out of the test function, including the early return of a failed QVERIFY,
    // so a changed interval does not leak into the tests that follow.
    ~CheckInterval() { zovarnex_ms_between_checks = m_saved; }

private:
    int m_saved;
};

// Sets the soft limit of the size of files this process writes, until destroyed: the
// one way to make a write fail that does not depend on permissions (the tests run as root).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write call fails with an error instead, and that error is what the
        // configuration code is meant to handle. This has to come before the limit is lowered.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        // The soft limit alone is lowered. The hard limit keeps its value, because a process
        // without privileges could not raise it again and the destructor would then be unable to
        // restore the old state.
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // Undoes the constructor in reverse: the limit goes up first, while the signal is still
        // ignored. The other way round there would be a moment in which a write past the low limit
        // ends the test program.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // A constructor has no return value, so a refused setrlimit() is kept here. A test checks it
    // first, since without the limit its write would succeed and the failure it wants to see would
    // not happen.
    bool isActive() const { return m_active; }

private:
    rlimit m_old;
    void (*m_oldHandler)(int);
    bool m_active = false;
};
}

// Qt Test runs the private slots in the order of their declaration and calls a slot ending in
// _data first to fill the table for the slot of the same name. Apart from convertToQVariant, which
// converts in memory, the tests create their own ZoTestEnvironment, so none depends on files left
// by another. A new test needs its declaration here as well as its definition; the moc file
// included at the end supplies the table through which the slots are found.
class ZoConfigTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valuesReadBackUnchanged_data();
    void valuesReadBackUnchanged();
    void xdgListsReadBackUnchanged_data();
    void xdgListsReadBackUnchanged();
    void typedOverloads();
    void pathEntries();
    void userFileKeepsWhatWasNotChanged();
    void crlfFileStaysCrlf();
    void byteOrderMarkStays();
    void deletionsReachTheFile();
    void deletedGroupIsRewrittenInPlace();
    void otherObjectsChangesSurvive();
    void concurrentProcessesKeepBothKeys();
    void cascadeOrder();
    void openFlags();
    void malformedInput_data();
    void malformedInput();
    void filesOfEverySize_data();
    void filesOfEverySize();
    void unreadableFile();
    void syncIntoImpossibleDirectory();
    void failedWriteLeavesFileIntact();
    void syncWithoutChangesWritesNothing();
    void valueEqualToASystemFileIsWritten();
    void invalidWritesAreRefused();
    void convertToQVariant_data();
    void convertToQVariant();
    void sharedConfigurations();
    void sharedConfigurationsArePerThread();
    void authorizeControlModule();
    void defaultConfigurationFollowsWritesOfThisProcess();
    void longLivedClientSeesAChangedDefaultConfiguration();
};

// One column is enough, because the value also carries its type: the test reads back with the type
// it finds here. The rows gather values whose text form clashes with the file's syntax, loses
// precision easily, or is easily confused with another value.
void ZoConfigTest::valuesReadBackUnchanged_data()
{
    QTest::addColumn<QVariant>("value");

    QTest::newRow("plain text") << QVariant(QStringLiteral("hello world"));
    QTest::newRow("empty text") << QVariant(QString());
    // Blanks around a value are trimmed when a file is read, as a row of malformedInput_data
    // shows, so blanks that belong to the text survive only if the writer marks them in some way.
    QTest::newRow("blanks at both ends") << QVariant(QStringLiteral("  padded  "));
    QTest::newRow("escapes") << QVariant(QStringLiteral("tab\there\nline\rcr back\\slash \\s"));
    QTest::newRow("control characters") << QVariant(QStringLiteral("a") + QChar(1) + QChar(0x7f) + QStringLiteral("b"));
    QTest::newRow("list separators in text") << QVariant(QStringLiteral("a;b,c\\;d\\,"));
    QTest::newRow("file syntax in text") << QVariant(QStringLiteral("[Group]=x # not a comment"));
    QTest::newRow("non-Latin text") << QVariant(QStringLiteral("Grüße, 日本語 ✓"));
    // Found by fuzzing (fuzz/regressions/desktopfile): the UTF-8 decoder drops one U+FEFF at the start.
    QTest::newRow("zero width no-break spaces first")
        << QVariant(QString(QChar(0xFEFF)) + QChar(0xFEFF) + QStringLiteral("x") + QChar(0xFEFF));
    QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b c")});
    QTest::newRow("string list with separators and escapes")
        << QVariant(QStringList{QStringLiteral("a,b"), QStringLiteral("c\\"), QStringLiteral(";"), QStringLiteral("\n ")});
    QTest::newRow("empty string list") << QVariant(QStringList());
    // A list without elements and a list holding one empty element both join to empty text. This
    // row and the one before it demand that the file can tell them apart; the next row asks the
    // same for an empty element at the end.
    QTest::newRow("list of one empty element") << QVariant(QStringList{QString()});
    QTest::newRow("list ending in an empty element") << QVariant(QStringList{QStringLiteral("a"), QString()});
    QTest::newRow("variant list") << QVariant(QVariantList{QStringLiteral("x"), QStringLiteral("y,z")});
    QTest::newRow("bool true") << QVariant(true);
    QTest::newRow("bool false") << QVariant(false);
    QTest::newRow("int") << QVariant(-42);
    // Beyond the largest int, 2147483647, so a path that goes through int would lose the value.
    // The qulonglong row does the same to the signed 64-bit range, which ends at
    // 9223372036854775807.
    QTest::newRow("uint") << QVariant(4000000000u);
    QTest::newRow("qlonglong") << QVariant(Q_INT64_C(-9000000000000000000));
    QTest::newRow("qulonglong") << QVariant(Q_UINT64_C(18000000000000000000));
    // 0.1 has no exact binary form, so the written text needs enough digits to lead back to the
    // very same double. The next row has 17 significant digits, the most a double can need.
    QTest::newRow("double") << QVariant(0.1);
    QTest::newRow("huge double") << QVariant(-1.2345678901234567e300);
    QTest::newRow("float") << QVariant(0.3f);
    QTest::newRow("UTF-8 bytes") << QVariant(QByteArray("caf\xc3\xa9 \\ ;,"));
    // The length is passed because the bytes contain a NUL, at which the constructor without a
    // length would stop reading. 0xff and 0xfe occur nowhere in valid UTF-8, so these bytes cannot
    // simply be stored as text.
    QTest::newRow("bytes that are not UTF-8") << QVariant(QByteArray("\xff\xfe\x00\x01 x ", 8));
    QTest::newRow("point") << QVariant(QPoint(-3, 7));
    QTest::newRow("pointf") << QVariant(QPointF(0.5, -2.25));
    QTest::newRow("size") << QVariant(QSize(640, 480));
    QTest::newRow("sizef") << QVariant(QSizeF(1.5, 2));
    QTest::newRow("rect") << QVariant(QRect(1, 2, 3, 4));
    QTest::newRow("rectf") << QVariant(QRectF(0.1, 0.2, 3, 4));
    QTest::newRow("date") << QVariant(QDate(2024, 2, 29));
    QTest::newRow("time") << QVariant(QTime(23, 59, 58, 123));
    QTest::newRow("UTC date and time") << QVariant(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC));
    QTest::newRow("url") << QVariant(QUrl(QStringLiteral("https://example.org/a%20b?q=1#frag")));
}

// Writes with one object and reads with a second one, created after the first is destroyed. The
// inner scope matters: the value can then reach the second object through the file alone and not
// through memory shared with the writer.
void ZoConfigTest::valuesReadBackUnchanged()
{
    QFETCH(QVariant, value);
    ZoTestEnvironment env;
    {
        ZoConfig config(QStringLiteral("roundtriprc"), ZoConfig::SimpleConfig);
        ZoConfigGroup group(&config, "Values");
        group.writeEntry("key", value);
        // Stands behind the tested value in the file. If a line break or another special character
        // of the value got out unescaped, it could damage the following line, and the sentinel
        // would show that even where the value itself looked right.
        group.writeEntry("after", QStringLiteral("sentinel"));
        QVERIFY(config.sync());
    }
    ZoConfig config(QStringLiteral("roundtriprc"), ZoConfig::SimpleConfig);
    const ZoConfigGroup group(&config, "Values");
    // The default is an empty value of the written type. It tells readEntry which conversion to
    // use, and it is also what a failed conversion returns: for the row "int" that would be 0 and
    // not -42, so the comparison below notices.
    const QVariant read = group.readEntry("key", QVariant(QVariant::Type(value.type())));
    // The types are compared on their own because QVariant's comparison may convert: an int and a
    // double holding the same number can count as equal. Comparing just the values could miss a
    // value that came back as another type.
    QCOMPARE(read.userType(), value.userType());
    QCOMPARE(read, value);
    QCOMPARE(group.readEntry("after", QString()), QStringLiteral("sentinel"));
}

// The second column fixes the exact bytes, since this list format is shared with other programs. A
// semicolon ends each element and does not merely separate two of them, so an empty list gives
// "k=" while one empty element gives "k=;".
void ZoConfigTest::xdgListsReadBackUnchanged_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("two elements") << QStringList{QStringLiteral("a"), QStringLiteral("b")} << QByteArray("k=a;b;");
    QTest::newRow("separator and backslash inside")
        << QStringList{QStringLiteral("a;b"), QStringLiteral("c\\"), QStringLiteral("d,e")} << QByteArray("k=a\\;b;c\\\\;d,e;");
    QTest::newRow("empty list") << QStringList() << QByteArray("k=");
    QTest::newRow("one empty element") << QStringList{QString()} << QByteArray("k=;");
    QTest::newRow("empty last element") << QStringList{QStringLiteral("a"), QString()} << QByteArray("k=a;;");
}

// Checks both directions separately: first the written bytes, then the list read back. A writer
// and a reader that shared the same mistake would pass a round trip, but not the comparison with
// the fixed line.
void ZoConfigTest::xdgListsReadBackUnchanged()
{
    QFETCH(QStringList, list);
    QFETCH(QByteArray, line);
    ZoTestEnvironment env;
    {
        // There is no call of sync() here. The object writes its pending change when it goes out
        // of scope, so the file has to be compared after the closing brace.
        ZoConfig config(QStringLiteral("xdgrc"), ZoConfig::SimpleConfig);
        config.group("G").writeXdgListEntry("k", list);
    }
    QCOMPARE(fileContents(configFile(env, QStringLiteral("xdgrc"))), QByteArray("[G]\n" + line + "\n"));
    ZoConfig config(QStringLiteral("xdgrc"), ZoConfig::SimpleConfig);
    QCOMPARE(config.group("G").readXdgListEntry("k"), list);
}

// Calls the overloads with plain C++ types instead of a QVariant, as ordinary callers do. The
// defaults of the present keys differ from the stored values, so a read that falls back to its
// default cannot pass for a successful one.
void ZoConfigTest::typedOverloads()
{
    ZoTestEnvironment env;
    ZoConfig config(QStringLiteral("typedrc"), ZoConfig::SimpleConfig);
    ZoConfigGroup group = config.group("Typed");
    group.writeEntry("int", 5);
    group.writeEntry("bool", true);
    group.writeEntry("text", "literal");
    group.writeEntry(QStringLiteral("built"), QStringLiteral("a") + QStringLiteral("b"));
    group.writeEntry("list", QStringList{QStringLiteral("x"), QStringLiteral("y")});
    group.writeEntry("empty", QString());
    QVERIFY(config.sync());

    ZoConfig reread(QStringLiteral("typedrc"), ZoConfig::SimpleConfig);
    const ZoConfigGroup g = reread.group("Typed");
    QCOMPARE(g.readEntry("int", 0), 5);
    QCOMPARE(g.readEntry("bool", false), true);
    QCOMPARE(g.readEntry("text", "fallback"), QStringLiteral("literal"));
    QCOMPARE(g.readEntry("built", QString()), QStringLiteral("ab"));
    QCOMPARE(g.readEntry("list", QStringList()), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    // Text without a separator reads as a list of one element, so an entry that used to hold a
    // single value can be read as a list later.
    QCOMPARE(g.readEntry("text", QStringList()), QStringList{QStringLiteral("literal")});
    // A present but empty value is empty text, yet "not set" for a typed read.
    QCOMPARE(g.readEntry("empty", QStringLiteral("fallback")), QString());
    QCOMPARE(g.readEntry("empty", 7), 7);
    QCOMPARE(g.readEntry("missing", 7), 7);
    QCOMPARE(g.readEntry("missing", "fallback"), QStringLiteral("fallback"));
    QCOMPARE(g.readEntry("missing", QStringList{QStringLiteral("d")}), QStringList{QStringLiteral("d")});
    // The keys come in the order in which they were written, not sorted, and the key with the
    // empty value is among them.
    QCOMPARE(g.keyList(), (QStringList{QStringLiteral("int"), QStringLiteral("bool"), QStringLiteral("text"),
                                       QStringLiteral("built"), QStringLiteral("list"), QStringLiteral("empty")}));
    QVERIFY(g.hasKey("int"));
    QVERIFY(!g.hasKey("missing"));
    QVERIFY(g.exists());
    // exists() and isValid() answer different questions. A group with a name but without entries
    // is valid and can be written to, though it does not exist yet; a default-constructed group
    // has no configuration behind it and is not valid, yet reading from it still returns the
    // default.
    QVERIFY(!reread.group("Nothing").exists());
    QVERIFY(reread.group("Nothing").isValid());
    QVERIFY(!ZoConfigGroup().isValid());
    QCOMPARE(ZoConfigGroup().readEntry("x", QStringLiteral("d")), QStringLiteral("d"));
}

// Covers both halves of path handling: what writePathEntry stores must come back literally, and
// what a person typed into the file must be expanded. The two meet in the dollar sign, which the
// writer has to escape so that the reader does not take it for a variable.
void ZoConfigTest::pathEntries()
{
    ZoTestEnvironment env;
    env.setEnv("ZOTEST_DIR", "/opt/zo");
    ZoConfig config(QStringLiteral("pathrc"), ZoConfig::SimpleConfig);
    ZoConfigGroup group = config.group("Paths");
    // Holds a name that could be expanded and a double dollar that could shrink to one. Stored as
    // it stands, it would come back with the home directory in it and as "a$b" at the end.
    group.writePathEntry("literal", QStringLiteral("/tmp/$HOME/a$$b"));
    QVERIFY(config.sync());
    QCOMPARE(ZoConfig(QStringLiteral("pathrc"), ZoConfig::SimpleConfig).group("Paths").readPathEntry("literal", QString()),
             QStringLiteral("/tmp/$HOME/a$$b"));

    env.writeFile(QStringLiteral("home/.config/pathrc"),
                  "[Paths]\nvar=$ZOTEST_DIR/bin\nbraced=${ZOTEST_DIR}x\nunset=$ZOTEST_UNSET/y\ndollar=a$$b\nlone=5$\n");
    // Created after writeFile() has replaced the file, so it reads the new contents. Expansion
    // with ZOTEST_DIR=/opt/zo then gives "/opt/zo/bin" for var. In braced the braces end the name
    // before the x, which gives "/opt/zox"; an unset variable becomes empty text, "$$" becomes one
    // dollar, and a dollar without a name stays.
    const ZoConfig reread(QStringLiteral("pathrc"), ZoConfig::SimpleConfig);
    const ZoConfigGroup g = reread.group("Paths");
    QCOMPARE(g.readPathEntry("var", QString()), QStringLiteral("/opt/zo/bin"));
    QCOMPARE(g.readPathEntry("braced", QString()), QStringLiteral("/opt/zox"));
    QCOMPARE(g.readPathEntry("unset", QString()), QStringLiteral("/y"));
    QCOMPARE(g.readPathEntry("dollar", QString()), QStringLiteral("a$b"));
    QCOMPARE(g.readPathEntry("lone", QString()), QStringLiteral("5$"));
    // The plain read does not expand. A caller that wants the value of the variable has to use
    // readPathEntry.
    QCOMPARE(g.readEntry("var", QString()), QStringLiteral("$ZOTEST_DIR/bin"));
}

// Compares the whole file byte by byte, so that comments, blank lines, blanks around the equals
// sign, localized keys and duplicates count as much as the values. Lines that no write touched
// must come out exactly as they went in.
void ZoConfigTest::userFileKeepsWhatWasNotChanged()
{
    ZoTestEnvironment env;
    const QByteArray before = "# Settings of the test\n"
                              "[General]\n"
                              "# the colour\n"
                              "Colour = red\n"
                              "Size=3\n"
                              "; an old-style comment\n"
                              "\n"
                              "[Other]\n"
                              "Key=Value\n"
                              "Name[de]=Wert\n"
                              "Size=1\n"
                              "Size=2\n";
    const QString path = env.writeFile(QStringLiteral("home/.config/keeprc"), before);
    {
        ZoConfig config(QStringLiteral("keeprc"), ZoConfig::SimpleConfig);
        config.group("General").writeEntry("Size", 4);
        // Writes the value the key already has. The line must keep its form "Colour = red";
        // rewriting it would turn it into "Colour=red" and change a file for no gain.
        config.group("General").writeEntry("Colour", QStringLiteral("red"));
        config.group("Other").writeEntry("New", true);
        // The key stands twice in the group, with 1 and then 2. Reading takes the last one, so the
        // last line is the one to replace: "Size=1" stays and "Size=2" becomes "Size=9". Had the
        // first line been changed, the next read would still return 2.
        config.group("Other").writeEntry("Size", 9);
        // A group the file does not have is added at the end, with a blank line before its header.
        // A new key in an existing group, like New above, goes to the end of that group.
        config.group("Added").writeEntry("A", QStringLiteral("b"));
        QVERIFY(config.sync());
    }
    const QByteArray after = "# Settings of the test\n"
                             "[General]\n"
                             "# the colour\n"
                             "Colour = red\n"
                             "Size=4\n"
                             "; an old-style comment\n"
                             "\n"
                             "[Other]\n"
                             "Key=Value\n"
                             "Name[de]=Wert\n"
                             "Size=1\n"
                             "Size=9\n"
                             "New=true\n"
                             "\n"
                             "[Added]\n"
                             "A=b\n";
    QCOMPARE(fileContents(path), after);
}

void ZoConfigTest::crlfFileStaysCrlf()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.config/crlfrc"), "[A]\r\nx=1\r\ny=2\r\n");
    {
        ZoConfig config(QStringLiteral("crlfrc"), ZoConfig::SimpleConfig);
        // The carriage return belongs to the line ending. If it stayed in the value, this would
        // read "1\r", and a typed read could fail on it.
        QCOMPARE(config.group("A").readEntry("x", QString()), QStringLiteral("1"));
        config.group("A").writeEntry("x", 5);
        config.group("A").writeEntry("z", 3);
        config.group("B").writeEntry("w", 4);
    }
    // The new key, the new group and the blank line between the groups use the file's own line
    // ending too. A mixture of both endings would show up here as a difference in the bytes.
    QCOMPARE(fileContents(path), QByteArray("[A]\r\nx=5\r\ny=2\r\nz=3\r\n\r\n[B]\r\nw=4\r\n"));
}

void ZoConfigTest::byteOrderMarkStays()
{
    ZoTestEnvironment env;
    // The second mark is the first line's own text: a file written without its own mark would make
    // that line a group header (found by fuzzing, fuzz/regressions/desktopfile).
    const QByteArray mark("\xEF\xBB\xBF");
    const QString path = env.writeFile(QStringLiteral("home/.config/markrc"), mark + mark + "[Hidden]\n[A]\nx=1\n");
    // Read once by the configuration and once more by its sync.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("markrc:1: ")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("markrc:1: ")));
    {
        ZoConfig config(QStringLiteral("markrc"), ZoConfig::SimpleConfig);
        // The reader drops the first mark as the mark of the file. The second one stays as a
        // character in front of "[Hidden]", so that line does not begin with a bracket, is no
        // header, and is reported as a bad first line.
        QCOMPARE(config.groupList(), QStringList{QStringLiteral("A")});
        config.group("A").writeEntry("x", 5);
        QVERIFY(config.sync());
    }
    QCOMPARE(fileContents(path), mark + mark + "[Hidden]\n[A]\nx=5\n");
}

// The key x stands twice in group A on purpose. Deleting it has to remove both lines, since
// leaving "x=1" would bring an older value back to life at the next read.
void ZoConfigTest::deletionsReachTheFile()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.config/deleterc"),
                                       "[A]\nx=1\ny=2\nx=3\n\n[B]\n# about z\nz=3\n\n[C]\nw=4\n");
    {
        ZoConfig config(QStringLiteral("deleterc"), ZoConfig::SimpleConfig);
        config.group("A").deleteEntry("x");
        config.deleteGroup("B");
        config.group("C").deleteEntry("missing");
        // These checks come before sync(), so they show that a deletion takes effect in memory at
        // once and does not wait for the file to be written.
        QVERIFY(!config.group("A").hasKey("x"));
        QVERIFY(!config.hasGroup("B"));
        QCOMPARE(config.groupList(), (QStringList{QStringLiteral("A"), QStringLiteral("C")}));
        QVERIFY(config.sync());
    }
    // With group B go its header, its entry and the blank line behind it, but its comment stays,
    // because comments are the user's text. It now stands above [C].
    QCOMPARE(fileContents(path), QByteArray("[A]\ny=2\n\n# about z\n[C]\nw=4\n"));
}

void ZoConfigTest::deletedGroupIsRewrittenInPlace()
{
    // The profile writer deletes a group and writes it anew: the group keeps its place, and
    // repeating this does not pile up blank lines.
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.config/profilerc"),
                                       "[P]\nNumberOfEntries=2\nEntry0_Service=a\nEntry1_Service=b\n\n[Q]\nk=v\n");
    for (int round = 0; round < 3; ++round) {
        // A new object in each round reads what the previous round wrote. A blank line added or
        // lost per rewrite would therefore add up over the three rounds and show in the final
        // comparison.
        ZoConfig config(QStringLiteral("profilerc"), ZoConfig::SimpleConfig);
        config.deleteGroup("P");
        ZoConfigGroup p = config.group("P");
        // After deleteGroup() the handle for the same name refers to a group without entries. The
        // writes below bring it back, and the file must then hold the new entries alone, without a
        // leftover Entry1_Service.
        QVERIFY(!p.exists());
        p.writeEntry("NumberOfEntries", 1);
        p.writeEntry("Entry0_Service", QStringLiteral("c"));
        QVERIFY(config.sync());
    }
    QCOMPARE(fileContents(path), QByteArray("[P]\nNumberOfEntries=1\nEntry0_Service=c\n\n[Q]\nk=v\n"));
}

// Both objects exist before either of them syncs, so the second works from a picture of the file
// that the first one has made outdated. Its sync must apply just its own changes to the file as it
// stands then; writing out its whole picture would lose "one".
void ZoConfigTest::otherObjectsChangesSurvive()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("home/.config/sharedrc"), "[G]\nold=1\n");
    ZoConfig first(QStringLiteral("sharedrc"), ZoConfig::SimpleConfig);
    ZoConfig second(QStringLiteral("sharedrc"), ZoConfig::SimpleConfig);
    first.group("G").writeEntry("one", 1);
    second.group("G").writeEntry("two", 2);
    second.group("G").deleteEntry("old");
    QVERIFY(first.sync());
    QVERIFY(second.sync());
    // After its sync an object sees the file as it is now, other writers included.
    QCOMPARE(second.group("G").readEntry("one", 0), 1);
    // The other object's deletion is not noticed by itself: first still holds what it read until
    // reparseConfiguration() loads the file again.
    QVERIFY(first.group("G").hasKey("old"));
    first.reparseConfiguration();
    QVERIFY(!first.group("G").hasKey("old"));
    QCOMPARE(fileContents(configFile(env, QStringLiteral("sharedrc"))), QByteArray("[G]\none=1\ntwo=2\n"));
}

void ZoConfigTest::concurrentProcessesKeepBothKeys()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.config/racerc"), "# shared\n[Race]\n");
    const QString helper = ZoTestEnvironment::binaryPath(QStringLiteral("zoconfighelper"));
    QVERIFY2(QFile::exists(helper), qPrintable(helper));
    constexpr int Keys = 40;
    QProcess a;
    QProcess b;
    // start() does not wait for the program to finish, so both helpers run side by side and write
    // into the same file and group. The prefixes a and b keep their keys apart, which means that a
    // missing key can only be the result of one process overwriting the other.
    a.start(helper, {path, QStringLiteral("Race"), QStringLiteral("a"), QString::number(Keys)});
    b.start(helper, {path, QStringLiteral("Race"), QStringLiteral("b"), QString::number(Keys)});
    QVERIFY(a.waitForFinished(60000));
    QVERIFY(b.waitForFinished(60000));
    QCOMPARE(a.exitCode(), 0);
    QCOMPARE(b.exitCode(), 0);

    ZoConfig config(path, ZoConfig::SimpleConfig);
    const ZoConfigGroup group = config.group("Race");
    for (int i = 0; i < Keys; ++i) {
        // The stored values run from 0 to 39, so the default of -1 cannot be mistaken for one of
        // them and a lost key fails the comparison.
        QCOMPARE(group.readEntry(QStringLiteral("a%1").arg(i), -1), i);
        QCOMPARE(group.readEntry(QStringLiteral("b%1").arg(i), -1), i);
    }
    // The loop proves that the 80 expected keys are there; the count proves that nothing else is,
    // such as fragments of a line written halfway.
    QCOMPARE(group.keyList().size(), 2 * Keys);
    QVERIFY(fileContents(path).startsWith("# shared\n[Race]\n"));
    QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
}

void ZoConfigTest::cascadeOrder()
{
    ZoTestEnvironment env;
    const QString first = env.root() + QStringLiteral("/etc/first");
    const QString second = env.root() + QStringLiteral("/etc/second");
    // The XDG convention lists these directories with the most important first. The keys in the
    // three files are named after the file that should win, so "first" is present in both system
    // files and must come from etc/first.
    env.setEnv("XDG_CONFIG_DIRS", QFile::encodeName(first + QLatin1Char(':') + second));
    env.writeFile(QStringLiteral("etc/second/cascaderc"), "[G]\nuser=second\nfirst=second\nsecond=second\n");
    env.writeFile(QStringLiteral("etc/first/cascaderc"), "[G]\nuser=first\nfirst=first\n");
    env.writeFile(QStringLiteral("home/.config/cascaderc"), "[G]\nuser=home\n");

    {
        ZoConfig config(QStringLiteral("cascaderc"), ZoConfig::CascadeConfig);
        const ZoConfigGroup g = config.group("G");
        QCOMPARE(g.readEntry("user", QString()), QStringLiteral("home"));
        QCOMPARE(g.readEntry("first", QString()), QStringLiteral("first"));
        QCOMPARE(g.readEntry("second", QString()), QStringLiteral("second"));
        config.group("G").writeEntry("second", QStringLiteral("changed"));
        QVERIFY(config.sync());
        QCOMPARE(config.userFilePath(), configFile(env, QStringLiteral("cascaderc")));
    }
    // Writing goes to the user's file only.
    QCOMPARE(fileContents(configFile(env, QStringLiteral("cascaderc"))), QByteArray("[G]\nuser=home\nsecond=changed\n"));
    QCOMPARE(fileContents(second + QStringLiteral("/cascaderc")), QByteArray("[G]\nuser=second\nfirst=second\nsecond=second\n"));

    // The plain integer flags of the callers mean the same.
    QCOMPARE(ZoConfig(QStringLiteral("cascaderc"), 2).group("G").readEntry("first", QString()), QStringLiteral("first"));
    QCOMPARE(ZoSharedConfig::openConfig(QStringLiteral("cascaderc"), 2)->group("G").readEntry("first", QString()),
             QStringLiteral("first"));
}

// Every source file has a key of its own, so hasKey() tells whether that file was read. The key
// "shared" stands in the system file and in the global one, to show which of the two wins.
void ZoConfigTest::openFlags()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("etc/xdg/flagsrc"), "[G]\nsystem=1\nshared=system\n");
    env.writeFile(QStringLiteral("etc/xdg/zoxglobals"), "[G]\nglobal=1\nshared=global\n");
    env.writeFile(QStringLiteral("home/.config/flagsrc"), "[G]\nuser=1\n");
    const QString absolute = env.writeFile(QStringLiteral("elsewhere/flagsrc"), "[G]\nabsolute=1\n");

    struct Row {
        int flags;
        bool user, system, global;
    };
    // The flags are bits: 1 adds the global file, 2 adds the system directories, and 3 adds both.
    // The user's own file is read in all four rows.
    for (const Row &row : {Row{0, true, false, false}, Row{1, true, false, true}, Row{2, true, true, false}, Row{3, true, true, true}}) {
        const ZoConfig config(QStringLiteral("flagsrc"), row.flags);
        const ZoConfigGroup g = config.group("G");
        QCOMPARE(g.hasKey("user"), row.user);
        QCOMPARE(g.hasKey("system"), row.system);
        QCOMPARE(g.hasKey("global"), row.global);
        if (row.system) {
            // The program's own file outranks the global one.
            QCOMPARE(g.readEntry("shared", QString()), QStringLiteral("system"));
        }
    }
    // An absolute path stands for that one file even with all flags set. The key list has to be
    // exactly one entry long, so neither the global file nor a file of the same name in another
    // directory may have been mixed in.
    const ZoConfig config(absolute, ZoConfig::FullConfig);
    const ZoConfigGroup g = config.group("G");
    QCOMPARE(g.keyList(), QStringList{QStringLiteral("absolute")});
    QCOMPARE(ZoConfig().groupList(), QStringList());
}

// A row names the warning, an entry that must survive the bad line and one that must not appear.
// An empty warning means that no message is registered in advance, and an empty last column skips
// the check for absence.
void ZoConfigTest::malformedInput_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("warning"); // %1 is the file
    QTest::addColumn<QString>("readable"); // group/key that must still be read
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("absent"); // group/key that must not be there

    QTest::newRow("line without equals") << QByteArray("[G]\nbroken line\nkey=v\n") << QStringLiteral("%1:2: line without \"=\" ignored")
                                         << QStringLiteral("G/key") << QStringLiteral("v") << QStringLiteral("G/broken line");
    QTest::newRow("many bad lines give one warning")
        << QByteArray("[G]\nbad1\nbad2\nbad3\nkey=v\n") << QStringLiteral("%1:2: line without \"=\" ignored (2 more such lines)")
        << QStringLiteral("G/key") << QStringLiteral("v") << QStringLiteral("G/bad1");
    // The broken header hides its entries up to the next good one. Without that rule b=2 would be
    // taken for an entry of [G], the group before it; reading picks up again at [H].
    QTest::newRow("unterminated group header")
        << QByteArray("[G]\na=1\n[Broken\nb=2\n[H]\nc=3\n")
        << QStringLiteral("%1:3: unterminated group header, the entries below it are ignored") << QStringLiteral("H/c")
        << QStringLiteral("3") << QStringLiteral("G/b");
    QTest::newRow("empty group name") << QByteArray("[]\nx=1\n[G]\nkey=v\n")
                                      << QStringLiteral("%1:1: group header without a name, the entries below it are ignored")
                                      << QStringLiteral("G/key") << QStringLiteral("v") << QStringLiteral("G/x");
    QTest::newRow("entry without key") << QByteArray("[G]\n=v\nkey=v\n") << QStringLiteral("%1:2: entry without a key ignored")
                                       << QStringLiteral("G/key") << QStringLiteral("v") << QString();
    QTest::newRow("entry before any group") << QByteArray("key=outside\n[G]\nkey=v\n")
                                            << QStringLiteral("%1:1: entry outside of any group ignored") << QStringLiteral("G/key")
                                            << QStringLiteral("v") << QString();
    // Neither 0xff nor 0xfe can be part of a valid sequence, so the two bytes give two replacement
    // characters. The entry itself is kept, unlike a line that cannot be parsed.
    QTest::newRow("invalid UTF-8") << QByteArray("[G]\nbad=a\xff\xfe\nkey=v\n")
                                   << QStringLiteral("%1:2: invalid UTF-8, bad bytes replaced by U+FFFD") << QStringLiteral("G/bad")
                                   << QStringLiteral("a\uFFFD\uFFFD") << QString();
    // 0xe6 begins a sequence of three bytes, but the file ends after the second. A decoder that
    // trusted the first byte would read past the end of the data.
    QTest::newRow("truncated UTF-8 sequence at the end") << QByteArray("[G]\nkey=v\nend=\xe6\x97")
                                                         << QStringLiteral("%1:3: invalid UTF-8, bad bytes replaced by U+FFFD")
                                                         << QStringLiteral("G/key") << QStringLiteral("v") << QString();
    QTest::newRow("byte order mark, blanks and no final newline")
        << QByteArray("\xEF\xBB\xBF  [G]  \n\tkey \t=  v w \t") << QString() << QStringLiteral("G/key") << QStringLiteral("v w")
        << QString();
    // The explicit length of 12 takes in the NUL and what follows it: 4 bytes for the header line,
    // then "key=a", the NUL, "b" and the line break. Without it the array would end after the a.
    QTest::newRow("NUL byte inside a value") << QByteArray("[G]\nkey=a\0b\n", 12) << QString() << QStringLiteral("G/key")
                                             << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QString();
    QTest::newRow("brackets inside a group name") << QByteArray("[Desktop Action [x]]\nkey=v\n") << QString()
                                                  << QStringLiteral("Desktop Action [x]/key") << QStringLiteral("v") << QString();
    // A group may be opened again further down. The second [G] is empty and must not clear what
    // the first one collected, and of the two lines for the key the later one counts.
    QTest::newRow("later duplicate wins") << QByteArray("[G]\nkey=1\nkey=v\n[G]\n") << QString() << QStringLiteral("G/key")
                                          << QStringLiteral("v") << QString();
}

void ZoConfigTest::malformedInput()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, warning);
    QFETCH(QString, readable);
    QFETCH(QString, value);
    QFETCH(QString, absent);
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("bad/file.conf"), contents);
    // The message has to be announced before the configuration is created, since reading the file
    // is what prints it. Qt Test also fails the test if an announced message does not come, so
    // this checks that the warning appears and not merely that it is tolerated.
    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning.arg(path)));
    }
    ZoConfig config(path, ZoConfig::SimpleConfig);
    // Splits at the last slash: "Desktop Action [x]/key" gives the group "Desktop Action [x]" and
    // the key "key".
    const int slash = readable.lastIndexOf(QLatin1Char('/'));
    QCOMPARE(config.group(readable.left(slash)).readEntry(readable.mid(slash + 1), QString()), value);
    if (!absent.isEmpty()) {
        const int s = absent.lastIndexOf(QLatin1Char('/'));
        QVERIFY(!config.group(absent.left(s)).hasKey(absent.mid(s + 1)));
    }
}

void ZoConfigTest::filesOfEverySize_data()
{
    // Small files are read in one go, larger ones on to their end: the sizes around that step.
    QTest::addColumn<int>("size");
    // Besides an empty and a tiny file, the sizes lie one below, at and one above 16384 bytes,
    // then at twice that and well beyond. A mistake by one at the step would cut off or repeat
    // bytes in one of the three neighbours.
    for (int size : {0, 20, 16383, 16384, 16385, 32768, 100000}) {
        QTest::newRow(qPrintable(QString::number(size))) << size;
    }
}

void ZoConfigTest::filesOfEverySize()
{
    QFETCH(int, size);
    ZoTestEnvironment env;
    // "[G]", lines "kN=v", and a last line "last=xxx…" that ends exactly at that size.
    QByteArray contents;
    int keys = 0;
    if (size > 0) {
        contents = "[G]\n";
        // Leaves room for the last line. A line "kN=v" with its line break takes at most 9 bytes
        // at these sizes, so at least 12 bytes remain after the loop: 5 for "last=" and 7 or more
        // for the x's. For size 20 the loop does not run at all.
        while (contents.size() + 20 < size) {
            contents += "k" + QByteArray::number(keys++) + "=v\n";
        }
        contents += "last=";
        // Fills up to the exact size without a final line break. The value thus ends with the last
        // byte of the file, and a reader that stops early loses part of it.
        contents += QByteArray(size - contents.size(), 'x');
    }
    QCOMPARE(contents.size(), size);
    env.writeFile(QStringLiteral("home/.config/sizedrc"), contents);
    const ZoConfig config(QStringLiteral("sizedrc"), ZoConfig::SimpleConfig);
    if (size == 0) {
        QVERIFY(config.groupList().isEmpty());
        return;
    }
    const ZoConfigGroup group(&config, "G");
    // One more than the numbered keys, for the key "last". The count finds lines lost in the
    // middle of a large file, which the comparison of the last value would miss.
    QCOMPARE(group.keyList().size(), keys + 1);
    QCOMPARE(group.readEntry("last", QString()).toUtf8(), contents.mid(contents.lastIndexOf("last=") + 5));
}

void ZoConfigTest::unreadableFile()
{
    ZoTestEnvironment env;
    const QString path = env.root() + QStringLiteral("/adirectory");
    QVERIFY(QDir().mkpath(path));
    // One announcement covers one message. The directory is looked at again by each read of the
    // path, which is why the same text is announced anew further down.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(": is a directory, not a settings file")));
    ZoConfig config(path, ZoConfig::SimpleConfig);
    QCOMPARE(config.groupList(), QStringList());
    config.group("G").writeEntry("k", 1);
    // What could not be read is never overwritten.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(": is a directory, not a settings file")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(": settings not saved")));
    QVERIFY(!config.sync());
    QVERIFY(QFileInfo(path).isDir());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(": is a directory, not a settings file")));
    // Drops the pending change. Otherwise the destructor would try once more to save it into the
    // directory and print warnings that nobody announced.
    config.markAsClean();
    QVERIFY(!config.isDirty());

    // A missing file and a missing directory are ordinary absence: no warning.
    ZoConfig missing(env.root() + QStringLiteral("/no/such/dir/rc"), ZoConfig::SimpleConfig);
    QCOMPARE(missing.groupList(), QStringList());
}

// The wanted directory would lie below a regular file, so creating it fails for every user, root
// included. Permissions would not do here, as root is not bound by them.
void ZoConfigTest::syncIntoImpossibleDirectory()
{
    ZoTestEnvironment env;
    const QString blocker = env.writeFile(QStringLiteral("blocker"), "a regular file\n");
    const QString path = blocker + QStringLiteral("/sub/rc");
    ZoConfig config(path, ZoConfig::SimpleConfig);
    config.group("G").writeEntry("k", 1);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("%1: cannot create the directory %2 (Not a directory), settings not saved")
                                                .arg(path, blocker + QStringLiteral("/sub"))));
    QVERIFY(!config.sync());
    QVERIFY(config.isDirty()); // the change is still pending, nothing was lost in memory
    QCOMPARE(config.group("G").readEntry("k", 0), 1);
    QCOMPARE(fileContents(blocker), QByteArray("a regular file\n"));
    // The change is still pending, so without this the destructor would try to save again and
    // repeat the warning.
    config.markAsClean();
}

void ZoConfigTest::failedWriteLeavesFileIntact()
{
    ZoTestEnvironment env;
    const QByteArray before = "# keep me\n[G]\nkey=old\n";
    const QString path = env.writeFile(QStringLiteral("home/.config/fullrc"), before);
    ZoConfig config(QStringLiteral("fullrc"), ZoConfig::SimpleConfig);
    // Eight times the limit set below, so the new contents cannot fit whatever else is in the
    // file. The old file, a few dozen bytes long, lies well under it.
    config.group("G").writeEntry("key", QString(8192, QLatin1Char('x')));
    {
        FileSizeLimit limit(1024);
        QVERIFY(limit.isActive());
        // Matches the file name and the outcome but leaves the reason open, since its wording
        // comes from the system.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("fullrc: cannot write: .*, settings not saved$")));
        QVERIFY(!config.sync());
    }
    QCOMPARE(fileContents(path), before);
    // No temporary or lock file is left behind.
    QCOMPARE(QDir(env.configHome()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("fullrc")});
    // Once writing works again the pending change goes out.
    QVERIFY(config.sync());
    QCOMPARE(ZoConfig(QStringLiteral("fullrc"), ZoConfig::SimpleConfig).group("G").readEntry("key", QString()).size(), 8192);
}

void ZoConfigTest::syncWithoutChangesWritesNothing()
{
    ZoTestEnvironment env;
    {
        ZoConfig config(QStringLiteral("untouchedrc"), ZoConfig::SimpleConfig);
        config.group("G").readEntry("k", QString());
        // Deleting a key that does not exist is no change, just like the read before it. If either
        // marked the configuration as changed, merely looking at settings would create files.
        config.group("G").deleteEntry("k");
        QVERIFY(!config.isDirty());
        QVERIFY(config.sync());
    }
    QVERIFY(!QFile::exists(configFile(env, QStringLiteral("untouchedrc"))));

    // Writing the value a key already has changes nothing either.
    const QString path = env.writeFile(QStringLiteral("home/.config/samerc"), "[G]\nk = 1\n");
    ZoConfig config(QStringLiteral("samerc"), ZoConfig::SimpleConfig);
    // The number 1 becomes the text "1", which is what the file already holds. The blanks around
    // the equals sign are not part of the value, so they neither count as a difference nor get
    // lost.
    config.group("G").writeEntry("k", 1);
    QVERIFY(!config.isDirty());
    QVERIFY(config.sync());
    QCOMPARE(fileContents(path), QByteArray("[G]\nk = 1\n"));
}

void ZoConfigTest::valueEqualToASystemFileIsWritten()
{
    // The user's choice goes into the user's file even when a system file says the same, so
    // that it holds when the system file changes.
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("etc/xdg/choicerc"), "[G]\nk=system\n");
    {
        ZoConfig config(QStringLiteral("choicerc"), ZoConfig::CascadeConfig);
        config.group("G").writeEntry("k", QStringLiteral("system"));
        // The value to compare with is the one in the user's file, not the one a read returns. A
        // read already gives "system" here, but the user's file does not have the key, so the
        // write counts as a change.
        QVERIFY(config.isDirty());
        QVERIFY(config.sync());
    }
    QCOMPARE(fileContents(configFile(env, QStringLiteral("choicerc"))), QByteArray("[G]\nk=system\n"));
    env.writeFile(QStringLiteral("etc/xdg/choicerc"), "[G]\nk=other\n");
    QCOMPARE(ZoConfig(QStringLiteral("choicerc"), ZoConfig::CascadeConfig).group("G").readEntry("k", QString()),
             QStringLiteral("system"));

    // Once the user's file holds it, writing it again is no change.
    ZoConfig again(QStringLiteral("choicerc"), ZoConfig::CascadeConfig);
    again.group("G").writeEntry("k", QStringLiteral("system"));
    QVERIFY(!again.isDirty());
}

void ZoConfigTest::invalidWritesAreRefused()
{
    ZoTestEnvironment env;
    ZoConfig config(QStringLiteral("refusedrc"), ZoConfig::SimpleConfig);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write invalid key \"\" in group \"G\"");
    // An empty key cannot be written as a line that reads back. The two keys after it would be
    // misread: "a=b" would be split at its equals sign into key a, and the line break would turn
    // one entry into two lines.
    config.group("G").writeEntry(QString(), 1);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write invalid key \"a=b\" in group \"G\"");
    config.group("G").writeEntry("a=b", 1);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write invalid key \"two\nlines\" in group \"G\"");
    config.group("G").writeEntry("two\nlines", 1);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write key \"k\": invalid group \"\"");
    config.group(QString()).writeEntry("k", 1);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write key \"k\": invalid group \"\"");
    ZoConfigGroup().writeEntry("k", 1);
    // A refused write leaves nothing behind, neither an entry in memory nor a pending change that
    // a later sync would carry into the file.
    QVERIFY(!config.isDirty());
}

// The default has two tasks: its type selects the conversion, and its value is the answer when the
// text does not fit. The failing rows therefore use defaults that can be recognized, such as 3 for
// the text "0x10".
void ZoConfigTest::convertToQVariant_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QVariant>("aDefault");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<bool>("warns");

    QTest::newRow("yes is true") << QByteArray("yes") << QVariant(false) << QVariant(true) << false;
    QTest::newRow("Off is false") << QByteArray("Off") << QVariant(true) << QVariant(false) << false;
    QTest::newRow("1 is true") << QByteArray("1") << QVariant(false) << QVariant(true) << false;
    QTest::newRow("junk is no bool") << QByteArray("maybe") << QVariant(true) << QVariant(true) << true;
    QTest::newRow("blanks around a number") << QByteArray(" 42 ") << QVariant(0) << QVariant(42) << false;
    QTest::newRow("hex is no decimal int") << QByteArray("0x10") << QVariant(3) << QVariant(3) << true;
    // Above the largest int, 2147483647. The result must be the default and not the number cut
    // down to 32 bits.
    QTest::newRow("int out of range") << QByteArray("9999999999") << QVariant(3) << QVariant(3) << true;
    // Empty text means "not set" for a number and gives the default without a warning. For a list
    // it is a value of its own: the row "empty list" returns no elements although its default has
    // one.
    QTest::newRow("empty int is the default") << QByteArray("") << QVariant(3) << QVariant(3) << false;
    QTest::newRow("double") << QByteArray("1.5") << QVariant(0.0) << QVariant(1.5) << false;
    // Only a comma without a backslash separates: "a,b\,c" splits into "a" and "b,c", and the
    // backslash is removed.
    QTest::newRow("text list with escaped comma")
        << QByteArray("a,b\\,c") << QVariant(QStringList()) << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b,c")}) << false;
    QTest::newRow("empty list") << QByteArray("") << QVariant(QStringList{QStringLiteral("d")}) << QVariant(QStringList()) << false;
    QTest::newRow("invalid default gives text") << QByteArray("text") << QVariant() << QVariant(QStringLiteral("text")) << false;
    QTest::newRow("date") << QByteArray("2024-02-29") << QVariant(QDate()) << QVariant(QDate(2024, 2, 29)) << false;
    // 2023 is no leap year, so this date does not exist. It must not be moved to 1 March; the
    // default comes back with a warning.
    QTest::newRow("bad date") << QByteArray("2023-02-29") << QVariant(QDate(1, 1, 1)) << QVariant(QDate(1, 1, 1)) << true;
    QTest::newRow("size") << QByteArray("3, 4") << QVariant(QSize()) << QVariant(QSize(3, 4)) << false;
    QTest::newRow("short size") << QByteArray("3") << QVariant(QSize(1, 1)) << QVariant(QSize(1, 1)) << true;
}

void ZoConfigTest::convertToQVariant()
{
    QFETCH(QByteArray, text);
    QFETCH(QVariant, aDefault);
    QFETCH(QVariant, expected);
    QFETCH(bool, warns);
    if (warns) {
        // Registered before the conversion, which prints the message. The text and the type name
        // are left open, so one pattern serves for all rows that warn.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot read \".*\" of key \"Prop\" as .*, using the default$")));
    }
    const QVariant result = ZoConfigGroup::convertToQVariant("Prop", text, aDefault);
    QCOMPARE(result.userType(), expected.userType());
    QCOMPARE(result, expected);
}

void ZoConfigTest::sharedConfigurations()
{
    ZoTestEnvironment env;
    QCOMPARE(ZoSharedConfig::defaultConfigName(), QStringLiteral("tst_zoconfigrc"));
    const ZoSharedConfigPtr a = ZoSharedConfig::openConfig(QStringLiteral("sharedrc"));
    const ZoSharedConfigPtr b = ZoSharedConfig::openConfig(QStringLiteral("sharedrc"));
    // The same name with the same flags gives the same object, so two parts of a program see each
    // other's changes at once. Other flags read other files, so the next check expects a separate
    // object.
    QCOMPARE(a.data(), b.data());
    QVERIFY(ZoSharedConfig::openConfig(QStringLiteral("sharedrc"), ZoConfig::SimpleConfig).data() != a.data());
    QCOMPARE(ZoSharedConfig::openConfig()->name(), QStringLiteral("tst_zoconfigrc"));

    // A group made from a handle keeps the configuration alive and writes it out at the end.
    {
        // The handle is a temporary that is gone at the end of this statement. If the group did
        // not hold a share of the configuration, the write below would reach a destroyed object.
        ZoConfigGroup group(ZoSharedConfig::openConfig(QStringLiteral("keptrc")), "G");
        group.writeEntry("k", QStringLiteral("v"));
    }
    QCOMPARE(fileContents(configFile(env, QStringLiteral("keptrc"))), QByteArray("[G]\nk=v\n"));
    // So does a group taken from a temporary handle.
    {
        ZoConfigGroup group = ZoSharedConfig::openConfig(QStringLiteral("temporaryrc"))->group("G");
        group.writeEntry("k", QStringLiteral("w"));
        QCOMPARE(group.readEntry("k", QString()), QStringLiteral("w"));
    }
    QCOMPARE(fileContents(configFile(env, QStringLiteral("temporaryrc"))), QByteArray("[G]\nk=w\n"));

    // Once nobody holds it, the next open reads the file afresh.
    env.writeFile(QStringLiteral("home/.config/keptrc"), "[G]\nk=changed\n");
    QCOMPARE(ZoConfigGroup(ZoSharedConfig::openConfig(QStringLiteral("keptrc")), "G").readEntry("k", QString()),
             QStringLiteral("changed"));

    // Another environment gets another configuration, even for the same name.
    a->group("G").writeEntry("k", 1);
    {
        // While this object exists it is the current environment, so the name "sharedrc" stands
        // for a file in another place. Its destruction at the end of the block brings back the
        // outer environment, on which the check after the block relies.
        ZoTestEnvironment inner;
        QVERIFY(ZoSharedConfig::openConfig(QStringLiteral("sharedrc")).data() != a.data());
        QVERIFY(!ZoSharedConfig::openConfig(QStringLiteral("sharedrc"))->group("G").hasKey("k"));
    }
    // And back in the first one, the first configuration again.
    QCOMPARE(ZoSharedConfig::openConfig(QStringLiteral("sharedrc")).data(), a.data());
    // The entry k was written to show that the inner environment does not see it. Marking it clean
    // keeps it from being saved when the last handle goes.
    a->markAsClean();
}

void ZoConfigTest::sharedConfigurationsArePerThread()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("home/.config/threadrc"), "[G]\nk=v\n");
    const ZoSharedConfigPtr mine = ZoSharedConfig::openConfig(QStringLiteral("threadrc"));
    ZoSharedConfig *theirs = nullptr;
    QString value;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // This handle lives in the thread alone, so its configuration may be gone once the thread
        // has ended. The pointer kept in "theirs" may therefore be compared afterwards but not
        // followed.
        const ZoSharedConfigPtr config = ZoSharedConfig::openConfig(QStringLiteral("threadrc"));
        theirs = config.data();
        value = config->group("G").readEntry("k", QString());
        QCOMPARE(ZoSharedConfig::openConfig(QStringLiteral("threadrc")).data(), config.data());
    }));
    thread->start();
    // The variables filled by the thread are read without a lock. Waiting for its end first is
    // what makes that correct, so the checks below must stay behind this line.
    QVERIFY(thread->wait(10000));
    // mine is held during the whole life of the thread, so its address could not be given to the
    // thread's object. Different pointers thus prove that there were two configurations at the
    // same time.
    QVERIFY(theirs && theirs != mine.data());
    QCOMPARE(value, QStringLiteral("v"));
}

void ZoConfigTest::authorizeControlModule()
{
    ZoTestEnvironment env;
    // With no file there is no restriction. The file is written after this first answer, so the
    // checks below also show that the answer is not kept once the settings have changed.
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_fonts.desktop")));
    env.writeFile(QStringLiteral("home/.config/tst_zoconfigrc"),
                  "[ZOX Control Module Restrictions]\nzocm_fonts.desktop=false\nzocm_mouse.desktop=true\n");
    QVERIFY(!ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_fonts.desktop")));
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_mouse.desktop")));
    // A module that the group does not list is allowed, and so is an empty name. Only an explicit
    // false forbids a module.
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_other.desktop")));
    QVERIFY(ZoAuthorized::authorizeControlModule(QString()));
}

void ZoConfigTest::defaultConfigurationFollowsWritesOfThisProcess()
{
    // Without a timed check, what this process writes into the files is seen at once.
    ZoTestEnvironment env;
    // INT_MAX milliseconds are almost 25 days, so no timed check falls due during the test. A
    // change that is seen nevertheless must have been noticed because this process wrote it.
    const CheckInterval interval(INT_MAX);
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_fonts.desktop")));
    {
        // An independent object, not the shared one, so the default configuration cannot simply
        // have the change in its own memory; it has to learn of the write to the file.
        ZoConfig writer(ZoSharedConfig::defaultConfigName(), ZoConfig::SimpleConfig);
        writer.group("ZOX Control Module Restrictions").writeEntry("zocm_fonts.desktop", false);
        QVERIFY(writer.sync());
    }
    QVERIFY(!ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_fonts.desktop")));

    // Changes made through a handle are written when the last handle goes, and kept.
    ZoSharedConfig::openConfig()->group("ZOX Control Module Restrictions").writeEntry("zocm_fonts.desktop", true);
    // The handle in the statement above was a temporary and the last one, so the change is in the
    // file by now. Nothing calls sync() here.
    QCOMPARE(fileContents(configFile(env, ZoSharedConfig::defaultConfigName())),
             QByteArray("[ZOX Control Module Restrictions]\nzocm_fonts.desktop=true\n"));
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_fonts.desktop")));

    // Another configuration directory is another configuration.
    env.writeFile(QStringLiteral("etc/other/zoxglobals"), "[ZOX Control Module Restrictions]\nzocm_mouse.desktop=false\n");
    // The file just written lies in a directory that is not on the search path yet, so it has no
    // effect. Once XDG_CONFIG_DIRS names that directory, the same question must be answered
    // differently, although no file has changed in between.
    QVERIFY(ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_mouse.desktop")));
    env.setEnv("XDG_CONFIG_DIRS", QFile::encodeName(env.root() + QStringLiteral("/etc/other")));
    QVERIFY(!ZoAuthorized::authorizeControlModule(QStringLiteral("zocm_mouse.desktop")));
}

void ZoConfigTest::longLivedClientSeesAChangedDefaultConfiguration()
{
    // A client that lives across a change of its default configuration by another program
    // sees the change within its check interval, both ways.
    ZoTestEnvironment env;
    const QString desktopFile = env.writeFile(QStringLiteral("home/.local/share/applications/zocm_fonts.desktop"),
                                              "[Desktop Entry]\nType=Application\nName=Fonts\nExec=fonts\n");
    const QString helper = ZoTestEnvironment::binaryPath(QStringLiteral("zoconfighelper"));
    QProcess client;
    client.start(helper, {QStringLiteral("--visibility"), desktopFile, QStringLiteral("zocm_fonts.desktop"), QStringLiteral("50")});
    QVERIFY2(client.waitForStarted(10000), qPrintable(client.errorString()));
    // Sends one question and waits for one line. Output may arrive in pieces, so after the first
    // bytes the loop goes on until a whole line is there or nothing comes for ten seconds. If no
    // output comes at all, the text "no answer" makes the comparison fail with a clear reason.
    const auto ask = [&client]() {
        client.write("?\n");
        if (!client.waitForReadyRead(10000)) {
            return QByteArray("no answer");
        }
        while (!client.canReadLine() && client.waitForReadyRead(10000)) {
        }
        return client.readLine().trimmed();
    };
    // Asked before the file is written, so the client has already read its default configuration
    // without the restriction. Later answers can then differ only if it reads again.
    QCOMPARE(ask(), QByteArray("shown"));

    // The helper's default configuration is named after it.
    const QString configName = QStringLiteral("home/.config/zoconfighelperrc");
    env.writeFile(configName, "[ZOX Control Module Restrictions]\nzocm_fonts.desktop=false\n");
    // The macro evaluates its expression again on each try, so the client is asked anew until the
    // answer fits or ten seconds have passed. A single question could come before the client's
    // next check and get the old answer.
    QTRY_COMPARE_WITH_TIMEOUT(ask(), QByteArray("hidden"), 10000);
    env.writeFile(configName, "[ZOX Control Module Restrictions]\nzocm_fonts.desktop=true\n");
    QTRY_COMPARE_WITH_TIMEOUT(ask(), QByteArray("shown"), 10000);

    // Closing the channel gives the client the end of its input, upon which it is expected to
    // finish by itself with exit code 0. Killing it would hide a crash at the end.
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitCode(), 0);
}

ZO_ISOLATED_TEST_MAIN(ZoConfigTest)
#include "tst_zoconfig.moc"
