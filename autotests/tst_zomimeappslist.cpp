/*
 * Checks which mimeapps.list files MimeAppsListReader::listMimeAppsFiles() finds, and in which
 * order. Each row names the value of XDG_CURRENT_DESKTOP, the files to create and the files
 * expected back, all relative to the root of a fresh ZoTestEnvironment. The test sets the variable
 * and writes the files before it asks, then compares the whole list, so a missing, extra or
 * misplaced path fails.
 */
#include "zomimeappslistreader_p.h"
#include "zotestenvironment.h"

#include <QTest>

class ZoMimeAppsListTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileList_data();
    void fileList();
};

void ZoMimeAppsListTest::fileList_data()
{
    QTest::addColumn<QByteArray>("desktops");
    QTest::addColumn<QStringList>("present"); // relative to the environment's root
    QTest::addColumn<QStringList>("expected"); // in order, relative to the root

    // The generic name stands before first-mimeapps.list in home/.config here, while the result
    // has them the other way round, so the order of creation cannot pass for the order of the
    // answer.
    const QStringList everywhere{
        QStringLiteral("home/.config/mimeapps.list"),
        QStringLiteral("home/.config/first-mimeapps.list"),
        QStringLiteral("etc/xdg/second-mimeapps.list"),
        QStringLiteral("etc/xdg/mimeapps.list"),
        QStringLiteral("home/.local/share/applications/mimeapps.list"),
        QStringLiteral("usr/share/applications/first-mimeapps.list"),
        QStringLiteral("usr/share/applications/mimeapps.list"),
    };
    QTest::newRow("no desktop: only the generic names, configuration before applications")
        << QByteArray() << everywhere
        << QStringList{QStringLiteral("home/.config/mimeapps.list"), QStringLiteral("etc/xdg/mimeapps.list"),
                       QStringLiteral("home/.local/share/applications/mimeapps.list"),
                       QStringLiteral("usr/share/applications/mimeapps.list")};
    QTest::newRow("two desktops: per directory first, second, generic")
        << QByteArray("First:Second") << everywhere
        << QStringList{QStringLiteral("home/.config/first-mimeapps.list"), QStringLiteral("home/.config/mimeapps.list"),
                       QStringLiteral("etc/xdg/second-mimeapps.list"), QStringLiteral("etc/xdg/mimeapps.list"),
                       QStringLiteral("home/.local/share/applications/mimeapps.list"),
                       QStringLiteral("usr/share/applications/first-mimeapps.list"),
                       QStringLiteral("usr/share/applications/mimeapps.list")};
    // "::FIRST:" splits into three empty parts and FIRST, which leaves the single prefix "first-".
    QTest::newRow("names lower-cased, empty parts dropped")
        << QByteArray("::FIRST:") << QStringList{QStringLiteral("etc/xdg/first-mimeapps.list")}
        << QStringList{QStringLiteral("etc/xdg/first-mimeapps.list")};
    QTest::newRow("no file at all") << QByteArray("First") << QStringList() << QStringList();
}

void ZoMimeAppsListTest::fileList()
{
    QFETCH(QByteArray, desktops);
    QFETCH(QStringList, present);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    env.setEnv("XDG_CURRENT_DESKTOP", desktops);
    for (const QString &file : qAsConst(present)) {
        // QVERIFY returns from the test at the first file that could not be written, before a
        // wrong list could be blamed on the reader.
        QVERIFY(!env.writeFile(file, "[Default Applications]\n").isEmpty());
    }
    QStringList absolute;
    for (const QString &file : qAsConst(expected)) {
        absolute.append(env.root() + QLatin1Char('/') + file);
    }
    QCOMPARE(MimeAppsListReader::listMimeAppsFiles(), absolute);
}

ZO_ISOLATED_TEST_MAIN(ZoMimeAppsListTest)
#include "tst_zomimeappslist.moc"
