// zoquery filetype on a small table of files whose types are fixed by hand (bench/filetype-compare
// compares the same table with a peer program).
#include "zotestenvironment.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace
{
// The smallest PNG header: signature and an IHDR chunk for one pixel.
const QByteArray pngBytes = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108020000009077" "53de");

// Runs the program to its end and hands back standard output alone. An abnormal end becomes -1,
// which no check below expects, so a crash can't pass for exit code 0, 1 or 2. A caller interested
// only in the text leaves exitCode null.
QByteArray zoquery(const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), arguments);
    process.waitForFinished(120000);
    if (exitCode) {
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    return process.readAllStandardOutput();
}
}

class ZoQueryFiletypeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void types_data();
    void types();
    void jsonAndErrors();
};

void ZoQueryFiletypeTest::types_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("contents"); // null: a directory
    QTest::addColumn<QString>("mimeType");

    QTest::newRow("text") << "notes.txt" << QByteArray("hello\n") << "text/plain";
    QTest::newRow("PNG") << "picture.png" << pngBytes << "image/png";
    // The same bytes as the row above, but the name has no suffix to go by, so the content has to
    // decide.
    QTest::newRow("PNG without extension") << "picture" << pngBytes << "image/png";
    // A name that only one type claims wins over the content, as with the peer program.
    QTest::newRow("PNG content under a text name") << "lies.txt" << pngBytes << "text/plain";
    QTest::newRow("script without extension") << "runme" << QByteArray("#!/bin/sh\necho hi\n") << "application/x-shellscript";
    QTest::newRow("directory") << "folder" << QByteArray() << "inode/directory";
}

void ZoQueryFiletypeTest::types()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, contents);
    QFETCH(QString, mimeType);
    ZoTestEnvironment env;
    const QString path = env.root() + QStringLiteral("/files/") + name;
    // isNull() and not isEmpty(): QByteArray() is null and asks for a directory, while an empty
    // regular file could still be given as QByteArray("").
    if (contents.isNull()) {
        QVERIFY(QDir().mkpath(path));
    } else {
        env.writeFile(QStringLiteral("files/") + name, contents);
    }
    int exitCode = -1;
    const QByteArray out = zoquery({QStringLiteral("filetype"), path}, &exitCode);
    QCOMPARE(exitCode, 0);
    // The whole output is compared, so an extra line fails too. For the first row it is the path
    // ending in /files/notes.txt, then ": text/plain" and one newline.
    QCOMPARE(QString::fromUtf8(out), path + QStringLiteral(": ") + mimeType + QLatin1Char('\n'));
}

void ZoQueryFiletypeTest::jsonAndErrors()
{
    ZoTestEnvironment env;
    const QString source = env.writeFile(QStringLiteral("main.c"), "int main(void) { return 0; }\n");
    int exitCode = -1;
    // The answer is an array even for one file. Output that is no JSON leaves the array empty, so
    // the lookups below give empty values and fail instead of crashing.
    const QJsonArray array = QJsonDocument::fromJson(zoquery({QStringLiteral("--json"), QStringLiteral("filetype"), source}, &exitCode)).array();
    QCOMPARE(exitCode, 0);
    const QJsonObject object = array.first().toObject();
    QCOMPARE(object.value(QStringLiteral("mimeType")).toString(), QStringLiteral("text/x-csrc"));
    QVERIFY(object.value(QStringLiteral("aliases")).toArray().contains(QStringLiteral("text/x-c")));
    QVERIFY(object.value(QStringLiteral("parents")).toArray().contains(QStringLiteral("text/plain")));

    // One missing file is enough for 1, although main.c before it exists. A call without any file
    // gives 2, which keeps wrong usage apart from a failed lookup.
    zoquery({QStringLiteral("filetype"), source, env.root() + QStringLiteral("/missing")}, &exitCode);
    QCOMPARE(exitCode, 1);
    zoquery({QStringLiteral("filetype")}, &exitCode);
    QCOMPARE(exitCode, 2);
    QVERIFY(zoquery({QStringLiteral("filetype"), QStringLiteral("--help")}).startsWith("Usage: zoquery [--json] filetype"));
}

ZO_ISOLATED_TEST_MAIN(ZoQueryFiletypeTest)

#include "tst_zoqueryfiletype.moc"
