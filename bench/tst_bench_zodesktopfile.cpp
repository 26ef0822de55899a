// Reading one desktop file as the cache builder does, tens of thousands of times per build:
// a realistic installed file of 200 lines (translations of Name, GenericName, Comment and
// Keywords in 40-odd languages, three actions).
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zotestenvironment.h"

#include <QTest>

#include <memory>

namespace
{
// Fifty codes whose order matters, because the shorter loops below take only the first 12, 20, 30
// or 35. "de" sits at index 10, so even the shortest run holds a German line. Moved past index 11,
// it would drop out of the action names.
const char *const Languages[] = {"af", "ar", "ast", "be", "bg", "bs", "ca", "ca@valencia", "cs", "da", "de", "el", "en_GB",
                                 "eo", "es", "et", "eu", "fi", "fr", "ga", "gl", "he", "hi", "hr", "hu", "ia", "id", "is",
                                 "it", "ja", "ko", "lt", "lv", "nb", "nl", "nn", "pl", "pt", "pt_BR", "ro", "ru", "sk", "sl",
                                 "sr", "sr@latin", "sv", "tr", "uk", "zh_CN", "zh_TW"};
// Follows the array, so a new language adds one Name line and shifts the 200 and 150 expected
// below. It must stay at 35 or more, since the other loops index the array with fixed bounds.
constexpr int LanguageCount = int(sizeof(Languages) / sizeof(Languages[0]));

// The lines add up as 4 at the start, 50 names, 31 for GenericName, 36 for Comment, 21 for
// Keywords and 10 plain keys, which makes 152; three actions of 16 lines each bring it to 200.
QByteArray realisticDesktopFile()
{
    QByteArray out = "# Installed by the zoviewer package.\n[Desktop Entry]\nType=Application\nName=Document Viewer\n";
    for (int i = 0; i < LanguageCount; ++i) {
        // The QByteArray comes first because two char pointers cannot be joined with +. The
        // escapes are the UTF-8 bytes of two umlauts, so each translated name also needs non-ASCII
        // decoding.
        out += QByteArray("Name[") + Languages[i] + "]=Dokument-Betrachter " + Languages[i] + " \xc3\xa4\xc3\xb6\n";
    }
    out += "GenericName=Document Viewer\n";
    for (int i = 0; i < 30; ++i) {
        out += QByteArray("GenericName[") + Languages[i] + "]=Betrachter " + Languages[i] + "\n";
    }
    out += "Comment=View and annotate documents\n";
    for (int i = 0; i < 35; ++i) {
        out += QByteArray("Comment[") + Languages[i] + "]=Dokumente ansehen und kommentieren (" + Languages[i] + ")\n";
    }
    out += "Keywords=pdf;document;viewer;\n";
    for (int i = 0; i < 20; ++i) {
        out += QByteArray("Keywords[") + Languages[i] + "]=pdf;dokument;betrachter;" + Languages[i] + ";\n";
    }
    out += "Exec=zoviewer %U\nTryExec=zoviewer\nIcon=zoviewer\nTerminal=false\nStartupNotify=true\n"
           "Categories=Qt;Graphics;Viewer;Office;\n"
           "MimeType=application/pdf;application/postscript;image/vnd.djvu;application/epub+zip;text/plain;\n"
           "X-ZOX-ServiceTypes=ZoParts/ReadOnlyPart\nInitialPreference=8\nActions=new-window;print;properties;\n";
    // Each pass adds 16 lines: a blank one, the group header, Name, 12 translations and Exec.
    for (const char *action : {"new-window", "print", "properties"}) {
        out += QByteArray("\n[Desktop Action ") + action + "]\nName=" + action + "\n";
        for (int i = 0; i < 12; ++i) {
            out += QByteArray("Name[") + Languages[i] + "]=" + action + " " + Languages[i] + "\n";
        }
        out += QByteArray("Exec=zoviewer --") + action + " %U\n";
    }
    return out;
}
}

// Qt Test runs initTestCase once before the benchmarks, which then only read the file at m_path,
// so neither depends on the other having run.
class ZoDesktopFileBenchmark : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void parse();
    void parseAndReadAsTheServiceParser();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
    QString m_path;
};

void ZoDesktopFileBenchmark::initTestCase()
{
    m_env = std::make_unique<ZoTestEnvironment>(ZoTestEnvironment::Default, "de_DE.UTF-8");
    const QByteArray contents = realisticDesktopFile();
    // Guards the size the timings stand for: a changed loop bound or key fails here before
    // anything is measured.
    QCOMPARE(contents.count('\n'), 200);
    m_path = m_env->writeFile(QStringLiteral("usr/share/applications/zoviewer.desktop"), contents);
}

void ZoDesktopFileBenchmark::parse()
{
    int groups = 0;
    QBENCHMARK {
        ZoDesktopFile file(m_path);
        groups = file.groupList().size();
    }
    // The desktop entry group plus one group for each of the three actions.
    QCOMPARE(groups, 4);
}

void ZoDesktopFileBenchmark::parseAndReadAsTheServiceParser()
{
    QString name;
    int entries = 0;
    QBENCHMARK {
        ZoDesktopFile file(m_path);
        const ZoConfigGroup group = file.desktopGroup();
        entries = group.entryMap().size();
        name = file.readName();
        file.readType();
        file.readIcon();
        file.readComment();
        file.readGenericName();
        group.readEntry("Exec", QString());
        group.readXdgListEntry("Keywords");
        group.readXdgListEntry("Categories");
        group.readXdgListEntry("MimeType");
        group.readEntry("X-ZOX-ServiceTypes", QStringList());
        group.readEntry("InitialPreference", 1);
        group.readEntry("Terminal", false);
        for (const QString &action : file.readActions()) {
            const ZoConfigGroup a = file.actionGroup(action);
            a.entryMap();
            a.readEntry("Name", QString());
        }
    }
    // The German translation, not the plain "Document Viewer", which shows that the timed reads
    // ran with the locale set in initTestCase.
    QCOMPARE(name, QStringLiteral("Dokument-Betrachter de äö"));
    // The 152 lines before the first action, less the leading comment and the group header.
    // Translated keys count as entries of their own.
    QCOMPARE(entries, 150);
}

ZO_ISOLATED_TEST_MAIN(ZoDesktopFileBenchmark)
#include "tst_bench_zodesktopfile.moc"
