// Turning one desktop file into a service, as the cache builder does for every installed
// application: a typical small file (a few translations, a MIME list, no actions) and one with
// actions and a TryExec, in the C locale and in a translated one.
#include "zoservice.h"
#include "zodesktopfile.h"
#include "zoserviceaction.h"
#include "zosharedconfig.h"
#include "zotestenvironment.h"

#include <QTest>

#include <memory>

namespace
{
// Has German and French names but no TryExec and no actions. In the Comment[de] line the escape
// ends before the "h" of "hren" because h is no hex digit; a letter from a to f there would be
// taken into the escape.
const char SmallFile[] = "[Desktop Entry]\n"
                         "Type=Application\n"
                         "Version=1.4\n"
                         "Name=Bribo Calculator\n"
                         "Name[de]=Bribo Taschenrechner\n"
                         "Name[fr]=Bribo Calculatrice\n"
                         "GenericName=Calculator\n"
                         "GenericName[de]=Taschenrechner\n"
                         "Comment=Perform calculations\n"
                         "Comment[de]=Berechnungen durchf\xc3\xbchren\n"
                         "Exec=bribo %U\n"
                         "Icon=accessories-calculator\n"
                         "Terminal=false\n"
                         "Categories=Utility;Calculator;\n"
                         "MimeType=text/plain;text/x-csrc;\n"
                         "StartupNotify=true\n";

// Adds what the small file lacks: a TryExec, Keywords and two action groups. Only the first action
// has a German name, so "print" has just its untranslated one.
const char ActionsFile[] = "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Zoviewer\n"
                           "Name[de]=Betrachter\n"
                           "Exec=zoviewer %U\n"
                           "TryExec=sh\n"
                           "Icon=zoviewer\n"
                           "Keywords=pdf;document;\n"
                           "Categories=Qt;Graphics;Viewer;\n"
                           "MimeType=application/pdf;image/png;\n"
                           "InitialPreference=8\n"
                           "X-ZOX-PluginInfo-Category=Viewers\n"
                           "Actions=new-window;print;\n"
                           "\n[Desktop Action new-window]\nName=New Window\nName[de]=Neues Fenster\nExec=zoviewer --new\n"
                           "\n[Desktop Action print]\nName=Print\nExec=zoviewer --print %U\nIcon=printer\n";
}

// The three benchmarks share the rows of parse_data and differ in what they hold open around the
// timed block: nothing, the default configuration, or that and a program search scope. Comparing
// the same row across them shows what each addition changes.
class ZoServiceParseBenchmark : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void parseAndCheckDisplay_data();
    void parseAndCheckDisplay();
    void parseInProgramSearchScope_data();
    void parseInProgramSearchScope();
};

// Two files times two locales. The expected name differs within each pair, so a row whose locale
// did not take effect fails instead of timing the wrong case: "small, de" must give "Bribo
// Taschenrechner", not "Bribo Calculator".
void ZoServiceParseBenchmark::parse_data()
{
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("expectedName");
    QTest::newRow("small, C") << QByteArray("C.UTF-8") << QByteArray(SmallFile) << QStringLiteral("Bribo Calculator");
    QTest::newRow("small, de") << QByteArray("de_DE.UTF-8") << QByteArray(SmallFile) << QStringLiteral("Bribo Taschenrechner");
    QTest::newRow("actions, C") << QByteArray("C.UTF-8") << QByteArray(ActionsFile) << QStringLiteral("Zoviewer");
    QTest::newRow("actions, de") << QByteArray("de_DE.UTF-8") << QByteArray(ActionsFile) << QStringLiteral("Betrachter");
}

// Builds a service from the path in each iteration, so the cost of construction is counted every
// time, while the environment and the file are set up once per row outside the timing.
void ZoServiceParseBenchmark::parse()
{
    QFETCH(QByteArray, language);
    QFETCH(QByteArray, contents);
    QFETCH(QString, expectedName);
    // Made anew for each row because the language is fixed when it is constructed. It is declared
    // first and so destroyed last, after everything that was made while it was in place.
    ZoTestEnvironment env(ZoTestEnvironment::Default, language);
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/bench.desktop"), contents);
    // Declared outside the block so that the result of the last iteration can be checked after the
    // timing.
    QString name;
    QBENCHMARK {
        const ZoService service(path);
        name = service.name();
    }
    QCOMPARE(name, expectedName);
}

// Qt Test pairs a data function with its benchmark by name, so each benchmark needs one of its own
// even when the rows are the same.
void ZoServiceParseBenchmark::parseAndCheckDisplay_data()
{
    parse_data();
}

// What the menu step adds per application: the display check, with the default configuration
// held open as the builder holds it.
void ZoServiceParseBenchmark::parseAndCheckDisplay()
{
    QFETCH(QByteArray, language);
    QFETCH(QByteArray, contents);
    QFETCH(QString, expectedName);
    ZoTestEnvironment env(ZoTestEnvironment::Default, language);
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/bench.desktop"), contents);
    // Held in a local so that this reference lasts through every iteration; opened inside the
    // block, it would add its own cost to each one.
    const ZoSharedConfigPtr heldConfig = ZoSharedConfig::openConfig();
    // Starts as the failing value, so the check below passes only if the block ran and the service
    // reported itself as displayable.
    bool hidden = true;
    QBENCHMARK {
        const ZoService service(path);
        hidden = service.noDisplay();
    }
    // Neither file sets NoDisplay or Hidden, so both must come out as shown.
    QVERIFY(!hidden);
}

void ZoServiceParseBenchmark::parseInProgramSearchScope_data()
{
    parse_data();
}

// As a build runs when it holds a program search scope: TryExec answered from PATH listings.
void ZoServiceParseBenchmark::parseInProgramSearchScope()
{
    QFETCH(QByteArray, language);
    QFETCH(QByteArray, contents);
    QFETCH(QString, expectedName);
    ZoTestEnvironment env(ZoTestEnvironment::Default, language);
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/bench.desktop"), contents);
    const ZoSharedConfigPtr heldConfig = ZoSharedConfig::openConfig();
    // Must stay alive across the whole block, so it is a named local; an unnamed temporary would
    // end at its own semicolon, before the first service is made. Only the "actions" rows have a
    // TryExec for it to answer.
    const ZoDesktopFile::ProgramSearchScope programs;
    QString name;
    QBENCHMARK {
        const ZoService service(path);
        name = service.name();
    }
    QCOMPARE(name, expectedName);
}

ZO_ISOLATED_TEST_MAIN(ZoServiceParseBenchmark)
#include "tst_bench_zoserviceparse.moc"
