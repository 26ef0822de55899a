/*
 * Checks a desktop-entry service from three sides: parsed from a file, written to and read from
 * the binary cache record, and made or changed in code. The parse tests write an entry into a
 * ZoTestEnvironment, construct a ZoService from its path and compare what the accessors return.
 * The record tests send services through QDataStream into memory and compare fields or, more
 * strictly, the bytes. Writer and reader must use the same StreamVersion throughout. A warning is
 * announced to Qt Test before the constructor runs, because parsing happens inside the
 * constructor.
 */
#include "zoservice.h"
#include "zoservice_p.h"
#include "zoserviceaction.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <memory>

using TypeList = QList<QPair<QString, int>>;

namespace
{
// QDataStream encodes some types differently from version to version, so each stream here is set
// to this one number. A stream left at its default could read or write other bytes and break the
// comparisons.
constexpr int StreamVersion = 15;

// The path is put in bare because the formats bring their own quotes. Qt Test compares a plain
// string with the whole message, so the result must match to the last space.
QByteArray message(const QString &format, const QString &path)
{
    return format.arg(path).toUtf8();
}

// The service written as the cache writes it and read back the way the factory reads it.
ZoServicePtr roundTrip(const ZoServicePtr &service)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream out(&buffer);
    out.setVersion(StreamVersion);
    // Moves the record away from position 0: a four-byte length and seven characters make it start
    // at 11. An offset that save() failed to note would then point at the padding and not at the
    // record.
    out << QByteArray("padding");
    service->save(out);
    const int offset = service->offset();
    QDataStream in(&buffer);
    in.setVersion(StreamVersion);
    // Both streams work on the one buffer, whose position stands at the end after writing. Seeking
    // to the noted offset is what makes the reader start at the record.
    buffer.seek(offset);
    qint32 type = 0;
    in >> type;
    // The caller takes the type number off the stream first; the constructor below goes on from
    // the field after it.
    if (type != EntryTypeService) {
        return ZoServicePtr();
    }
    ZoServicePtr copy(new ZoService(in, offset));
    // A record that ran short still yields an object, so the stream status decides. Callers get a
    // null pointer for any failure and need a single check.
    return in.status() == QDataStream::Ok ? copy : ZoServicePtr();
}

// Records set aside in memory, as a build sets them aside in a file.
class MemorySpill : public ZoServiceRecordSpill
{
public:
    qint64 append(const QByteArray &record)
    {
        // The position handed out is that of the record itself, behind three filler bytes. The
        // first record is at 3; if it has 100 bytes, the next one is at 106. A reader that assumes
        // 0, or the end of the previous record, gets wrong bytes.
        const qint64 at = bytes.size() + 3;
        bytes += "pad" + record;
        return at;
    }
    bool read(qint64 at, int size, char *to) const override
    {
        // A range that isn't wholly inside the stored bytes is refused before anything is copied,
        // so on false the target is untouched.
        if (failing || at < 0 || at + size > bytes.size()) {
            return false;
        }
        memcpy(to, bytes.constData() + at, size_t(size));
        return true;
    }
    QByteArray bytes;
    // Makes each later read fail while the bytes stay in place, as if the file behind a real spill
    // had become unreadable.
    bool failing = false;
};

// The four bytes "head" go in front, so that a save which writes nothing is visible as exactly
// "head". Two records compared through this function also start at the same position.
QByteArray savedRecord(const ZoServicePtr &service, bool *ok = nullptr)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    buffer.write("head");
    QDataStream out(&buffer);
    out.setVersion(StreamVersion);
    service->save(out);
    if (ok) {
        *ok = out.status() == QDataStream::Ok;
    }
    return buffer.data();
}

TypeList typesOf(const ZoServicePtr &service)
{
    TypeList result;
    // The accessor hands out the service's own list: tests below append to what it returns and
    // find the addition in the saved record. Here it is only read, and its order is kept.
    for (const ServiceTypeWithPreference &st : service->_k_accessServiceTypes()) {
        result.append(qMakePair(st.serviceType, st.preference));
    }
    return result;
}
}

// A slot ending in _data fills the table for the slot of the same name, which runs once per row.
// The tests share no member state; each one makes its own services and, where files are needed,
// its own environment.
class ZoServiceTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void declaredTypes_data();
    void declaredTypes();
    void controlModuleExec_data();
    void controlModuleExec();
    void propertyMap();
    void propertyConversion_data();
    void propertyConversion();
    void unknownPropertyType();
    void cacheRecordRoundTrip();
    void spilledRecordIsTheRecord();
    void recordBytesAreTheStreamEncoding();
    void recordReadInPlace_data();
    void recordReadInPlace();
    void damagedRecord_data();
    void damagedRecord();
    void madeInCode();
    void settersClearEntryPath();
    void lightCopiesAreIndependent();
};

// ---------------------------------------------------------------------------------------------
// Parse rules

void ZoServiceTest::parse_data()
{
    // Relative to the user's data directory. The first path component matters as much as the
    // contents, since an entry is also judged by the directory it lies in.
    QTest::addColumn<QString>("relPath");
    QTest::addColumn<QByteArray>("contents");
    // valid and deleted are separate answers: a faulty entry is neither valid nor deleted, while a
    // hidden one or one with a missing TryExec program is not valid but deleted.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    // %1 is the file's path; empty: no warning.
    QTest::addColumn<QString>("warning");

    QTest::newRow("no Type key makes an application")
        << "applications/a.desktop" << QByteArray("[Desktop Entry]\nName=A\nExec=a\n") << true << false << "A"
        << "Application" << QString();
    // Refusal doesn't empty the object: name and type have been read by then and can still be
    // asked for.
    QTest::newRow("Type Link is refused")
        << "applications/link.desktop" << QByteArray("[Desktop Entry]\nType=Link\nName=L\nURL=http://x\n") << false << false
        << "L" << "Link"
        << QStringLiteral("The desktop entry file \"%1\" has Type= \"Link\" instead of \"Application\" or \"Service\"");
    // There is no Name key, so the name "lower" comes from the file name even though the entry is
    // refused.
    QTest::newRow("Type compared case-sensitively")
        << "applications/lower.desktop" << QByteArray("[Desktop Entry]\nType=application\nExec=a\n") << false << false
        << "lower" << "application"
        << QStringLiteral(
               "The desktop entry file \"%1\" has Type= \"application\" instead of \"Application\" or \"Service\"");
    QTest::newRow("application without Exec")
        << "applications/noexec.desktop" << QByteArray("[Desktop Entry]\nType=Application\nName=N\n") << false << false
        << "N" << "Application" << QStringLiteral("The desktop entry file \"%1\" has Type= \"Application\" but no Exec line");
    // A service may do without a command line; compare the row above, where the same lack makes an
    // application invalid.
    QTest::newRow("service without Exec is usable")
        << "zoservices5/plugin.desktop" << QByteArray("[Desktop Entry]\nType=Service\nName=P\n") << true << false << "P"
        << "Service" << QString();
    // No warning is expected: a program that isn't installed is a normal state and not a mistake
    // in the file.
    QTest::newRow("TryExec program missing")
        << "applications/tryexec.desktop"
        << QByteArray("[Desktop Entry]\nName=T\nExec=t\nTryExec=/nonexistent/zo-no-such-program\n") << false << true
        << "T" << "Application" << QString();
    QTest::newRow("TryExec program present")
        << "applications/tryexecok.desktop" << QByteArray("[Desktop Entry]\nName=T\nExec=t\nTryExec=/bin/sh\n") << true
        << false << "T" << "Application" << QString();
    // Name and type stay null although both keys stand before Hidden in the file, and Type=Link
    // brings no warning. The order of the lines therefore doesn't matter; Hidden is looked at
    // first.
    QTest::newRow("Hidden stops before anything else is read")
        << "applications/hidden.desktop" << QByteArray("[Desktop Entry]\nName=H\nType=Link\nExec=h\nHidden=true\n") << false
        << true << QString() << QString() << QString();
    // Only the last suffix is removed: foo.bar.desktop gives "foo.bar", not "foo".
    QTest::newRow("name from the file name")
        << "applications/foo.bar.desktop" << QByteArray("[Desktop Entry]\nExec=f\n") << true << false << "foo.bar"
        << "Application" << QString();
    // The doubled quotes with spaces between them belong to the message. Tidying them here without
    // changing the message itself would make the comparison fail.
    QTest::newRow("application under the shared data directory")
        << "zoservices5/app.desktop" << QByteArray("[Desktop Entry]\nType=Application\nName=A\nExec=a\n") << false
        << false << "A" << "Application"
        << QStringLiteral("The desktop entry file \"%1\" has Type= \"Application\" but is located under \" \"Shared "
                          "Data\" \" instead of \"Applications\"");
    QTest::newRow("service under the applications directory")
        << "applications/svc.desktop" << QByteArray("[Desktop Entry]\nType=Service\nName=S\n") << false << false << "S"
        << "Service"
        << QStringLiteral("The desktop entry file \"%1\" has Type= \"Service\" but is located under \" "
                          "\"Applications\" \" instead of \"Shared Data\"/zoservices5");
    // The one row where a warning goes with a valid entry, so a warning can't be read as a
    // refusal.
    QTest::newRow("application with a library warns and stays valid")
        << "applications/lib.desktop" << QByteArray("[Desktop Entry]\nName=L\nExec=l\nX-ZOX-Library=libfoo\n") << true
        << false << "L" << "Application"
        << QStringLiteral("The desktop entry file \"%1\" has Type= \"Application\" but also has a X-ZOX-Library key. "
                          "This works for now, but makes user-preference handling difficult, so support for this "
                          "might be removed at some point. Consider splitting it into two desktop files.");
}

void ZoServiceTest::parse()
{
    QFETCH(QString, relPath);
    QFETCH(QByteArray, contents);
    QFETCH(bool, valid);
    QFETCH(bool, deleted);
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, warning);

    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/") + relPath, contents);
    if (!warning.isEmpty()) {
        // Has to come before the constructor, which emits the warning. An announced message that
        // never arrives fails the test, so this checks the warning as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg, message(warning, path).constData());
    }
    const ZoServicePtr service(new ZoService(path));
    QCOMPARE(service->isValid(), valid);
    QCOMPARE(service->isDeleted(), deleted);
    QCOMPARE(service->name(), name);
    QCOMPARE(service->type(), type);
    // The path is kept for refused and deleted entries too.
    QCOMPARE(service->entryPath(), path);
}

void ZoServiceTest::declaredTypes_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<TypeList>("expected");
    // How many warnings about empty elements the constructor has to give, over both keys together.
    QTest::addColumn<int>("emptyElements");

    using L = TypeList;
    const auto t = [](const char *name, int pref) { return qMakePair(QString::fromLatin1(name), pref); };
    // The 5 is used up as the preference of A and leaves no entry of its own. B and the MIME type
    // fall back to 1, and "Application" is added at the end because the entry is one.
    QTest::newRow("number after a type is its preference")
        << QByteArray("ServiceTypes=A,5,B\nMimeType=text/plain;\n")
        << L{t("A", 5), t("B", 1), t("text/plain", 1), t("Application", 1)} << 0;
    // InitialPreference replaces the 1 for each type without a number of its own, the added
    // "Application" included.
    QTest::newRow("initial preference for the rest")
        << QByteArray("InitialPreference=7\nX-ZOX-ServiceTypes=A\nMimeType=text/plain;text/html;\n")
        << L{t("A", 7), t("text/plain", 7), t("text/html", 7), t("Application", 7)} << 0;
    // There is no type before the 5 that it could belong to, so it is taken as a name.
    QTest::newRow("number at the front is a type name")
        << QByteArray("ServiceTypes=5,A\n") << L{t("5", 1), t("A", 1), t("Application", 1)} << 0;
    // A takes the 5. The 6 then follows a preference and not a type, so it becomes a type name
    // with preference 1.
    QTest::newRow("number after a number is a type name")
        << QByteArray("ServiceTypes=A,5,6\n") << L{t("A", 5), t("6", 1), t("Application", 1)} << 0;
    // The declared preference 3 survives; a second "Application" with preference 1 would make the
    // list one longer than expected.
    QTest::newRow("Application declared is not added again")
        << QByteArray("ServiceTypes=Application,3,B\n") << L{t("Application", 3), t("B", 1)} << 0;
    // One warning comes from the gap between A and B, one from the semicolon in front of
    // text/plain. The semicolon at the end counts for nothing.
    QTest::newRow("empty elements are skipped with a warning")
        << QByteArray("ServiceTypes=A,,B\nMimeType=;text/plain;\n")
        << L{t("A", 1), t("B", 1), t("text/plain", 1), t("Application", 1)} << 2;
}

void ZoServiceTest::declaredTypes()
{
    QFETCH(QByteArray, keys);
    QFETCH(TypeList, expected);
    QFETCH(int, emptyElements);

    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/types.desktop"),
                                       QByteArray("[Desktop Entry]\nName=T\nExec=t\n") + keys);
    // Each call covers one message, so the announcement is repeated once per empty element. With
    // fewer warnings than announced the test fails.
    for (int i = 0; i < emptyElements; ++i) {
        QTest::ignoreMessage(QtWarningMsg,
                             message(QStringLiteral("The desktop entry file \"%1\" has an empty MimeType!"), path));
    }
    const ZoServicePtr service(new ZoService(path));
    QVERIFY(service->isValid());
    // Compares order as well as content: service types first, then MIME types, then the added
    // "Application".
    QCOMPARE(typesOf(service), expected);
}

void ZoServiceTest::controlModuleExec_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("exec");

    // One row's result depends on the machine. The expected command is worked out from what is
    // installed, so the test holds with and without prefdesk5.
    const bool settingsInstalled = !QStandardPaths::findExecutable(QStringLiteral("prefdesk5")).isEmpty();
    QTest::newRow("info center module")
        << QByteArray("X-ZOX-ParentApp=zoinfocenter\n") << QStringLiteral("zoinfocenter mod");
    // The parent category is what makes prefdesk5 a candidate; without the program the command
    // falls back to zocmshell5, which the next row expects in any case.
    QTest::newRow("control module with a parent category")
        << QByteArray("X-ZOX-ParentApp=zocontrol\nX-ZOX-System-Settings-Parent-Category=net\n")
        << (settingsInstalled ? QStringLiteral("prefdesk5 mod") : QStringLiteral("zocmshell5 mod"));
    QTest::newRow("control module without a parent category")
        << QByteArray("X-ZOX-ParentApp=zocontrol\n") << QStringLiteral("zocmshell5 mod");
    // Still a valid service, because a service needs no command line; it is only left without one.
    QTest::newRow("other parent leaves no command line") << QByteArray("X-ZOX-ParentApp=other\n") << QString();
    QTest::newRow("own command line is kept")
        << QByteArray("X-ZOX-ParentApp=zocontrol\nExec=own\n") << QStringLiteral("own");
}

void ZoServiceTest::controlModuleExec()
{
    QFETCH(QByteArray, keys);
    QFETCH(QString, exec);

    ZoTestEnvironment env;
    // The base name of this file is the "mod" at the end of the completed command lines.
    const QString path = env.writeFile(QStringLiteral("home/.local/share/zoservices5/mod.desktop"),
                                       QByteArray("[Desktop Entry]\nType=Service\nX-ZOX-ServiceTypes=ZoCModule\n") + keys);
    const ZoServicePtr service(new ZoService(path));
    QVERIFY(service->isValid());
    QCOMPARE(service->exec(), exec);
    // The keys that complete the command line stay properties.
    QVERIFY(service->parentApp().isEmpty() == !keys.contains("ParentApp"));
}

// ---------------------------------------------------------------------------------------------
// Properties

void ZoServiceTest::propertyMap()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/props.desktop"),
                                       "[Desktop Entry]\n"
                                       "Name=Props\nName[de]=Eigenschaften\nExec=p\n"
                                       "GenericName=Viewer\nGenericName[de]=Betrachter\n"
                                       "X-Foo=bar\nX-Foo[de]=baz\n"
                                       "X-Flatpak-RenamedFrom=old.desktop;older.desktop;\n"
                                       "X-ZOX-PluginInfo-Category=Tools\n"
                                       "Version=1.0\nEncoding=UTF-8\nActions=\n"
                                       // Every key the service keeps in a field of its own:
                                       // none of them may come back as a property.
                                       "Type=Application\nIcon=i\nTerminal=false\nTerminalOptions=-x\nPath=/tmp\n"
                                       "Comment=c\nX-ZOX-FormFactors=desktop\nKeywords=k;\nX-ZOX-Keywords=k2\n"
                                       "Categories=Utility;\nX-ZOX-Library=\nServiceTypes=\nX-ZOX-ServiceTypes=\n"
                                       "MimeType=text/plain;\nInitialPreference=3\nX-DBUS-StartupType=none\n"
                                       "AllowDefault=true\nHidden=false\n");
    const ZoServicePtr service(new ZoService(path));
    QVERIFY(service->isValid());

    const QStringList names = service->propertyNames();
    // Two of these names aren't in the file: UntranslatedGenericName and the one ending in
    // -Translated are added by the parse. The list is in sorted order, the order in which the
    // names are returned.
    const QStringList stored{QStringLiteral("UntranslatedGenericName"), QStringLiteral("X-Flatpak-RenamedFrom"),
                             QStringLiteral("X-Foo"), QStringLiteral("X-ZOX-PluginInfo-Category"),
                             QStringLiteral("X-ZOX-PluginInfo-Category-Translated")};
    QCOMPARE(names.mid(0, stored.size()), stored);
    // The stored properties come first, then 18 fixed names from "Type" to "Categories", 5 + 18 =
    // 23 here. A key that has its own field and came back as a property too would raise the total.
    QCOMPARE(names.size(), stored.size() + 18);
    QCOMPARE(names.at(stored.size()), QStringLiteral("Type"));
    QCOMPARE(names.last(), QStringLiteral("Categories"));

    QCOMPARE(service->property(QStringLiteral("X-Foo"), QMetaType::QString), QVariant(QStringLiteral("bar")));
    QCOMPARE(service->untranslatedGenericName(), QStringLiteral("Viewer"));
    QCOMPARE(service->property(QStringLiteral("X-ZOX-PluginInfo-Category"), QMetaType::QString).toString(), QStringLiteral("Tools"));
    // The key is kept as a list from the parse on, so a request for a string still gets the list
    // with both names.
    const QVariant renamed = service->property(QStringLiteral("X-Flatpak-RenamedFrom"), QMetaType::QString);
    QCOMPARE(renamed.userType(), int(QMetaType::QStringList));
    QCOMPARE(renamed.toStringList(), QStringList({QStringLiteral("old.desktop"), QStringLiteral("older.desktop")}));
    // Neither Actions nor a key with a language suffix is kept, so both requests give an invalid
    // variant and not an empty text.
    QVERIFY(!service->property(QStringLiteral("Actions"), QMetaType::QString).isValid());
    QVERIFY(!service->property(QStringLiteral("Name[de]"), QMetaType::QString).isValid());
}

void ZoServiceTest::propertyConversion_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("text as bool") << "X-Bool" << int(QMetaType::Bool) << QVariant(true);
    QTest::newRow("text as int") << "X-Number" << int(QMetaType::Int) << QVariant(42);
    // Commas separate the elements when the text of a property is turned into a list: "a,b" gives
    // two.
    QTest::newRow("comma text as list") << "X-List" << int(QMetaType::QStringList) << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
    QTest::newRow("text as text unchanged") << "X-Number" << int(QMetaType::QString) << QVariant(QStringLiteral("42"));
    // Stored as a list already: converting its text would give an empty list.
    QTest::newRow("stored list as list")
        << "X-Flatpak-RenamedFrom" << int(QMetaType::QStringList) << QVariant(QStringList{QStringLiteral("one"), QStringLiteral("two")});
    QTest::newRow("stored list as variant list")
        << "X-Flatpak-RenamedFrom" << int(QMetaType::QVariantList)
        << QVariant(QVariantList{QStringLiteral("one"), QStringLiteral("two")});
    // Absence stays visible: the result is an invalid variant and not false, even though a bool
    // was asked for.
    QTest::newRow("absent key") << "X-Absent" << int(QMetaType::Bool) << QVariant();
    // Terminal is answered from a field, which is a bool; the string type asked for has no effect
    // on it.
    QTest::newRow("fixed name ignores the type") << "Terminal" << int(QMetaType::QString) << QVariant(true);
    // An unset string field also gives an invalid variant, so a caller can tell it from a value.
    QTest::newRow("fixed string field unset") << "Library" << int(QMetaType::QString) << QVariant();
    // Both keyword keys end up in one list, Keywords first: k1 and k2, then k3 from
    // X-ZOX-Keywords.
    QTest::newRow("fixed list field") << "Keywords" << int(QMetaType::UnknownType)
                                      << QVariant(QStringList{QStringLiteral("k1"), QStringLiteral("k2"), QStringLiteral("k3")});
}

void ZoServiceTest::propertyConversion()
{
    QFETCH(QString, key);
    QFETCH(int, type);
    QFETCH(QVariant, expected);

    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/conv.desktop"),
                                       "[Desktop Entry]\nName=C\nExec=c\nTerminal=true\n"
                                       "Keywords=k1;k2;\nX-ZOX-Keywords=k3\n"
                                       "X-Bool=true\nX-Number=42\nX-List=a,b\n"
                                       "X-Flatpak-RenamedFrom=one;two;\n");
    const ZoServicePtr service(new ZoService(path));
    const QVariant value = service->property(key, QMetaType::Type(type));
    QCOMPARE(value, expected);
    // Comparing two variants may convert one to the type of the other, so 42 and "42" could pass
    // as equal. The second check makes sure the type is right too.
    QCOMPARE(value.userType(), expected.userType());
}

void ZoServiceTest::unknownPropertyType()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/unknown.desktop"),
                                       "[Desktop Entry]\nName=U\nExec=u\nX-Undefined=1\n");
    const ZoServicePtr service(new ZoService(path));
    // The message is a debug one and must be switched on to be emitted, or the announcement below
    // would stay unanswered and fail the test. The rules hold for the whole process, so they are
    // reset right after the call.
    QLoggingCategory::setFilterRules(QStringLiteral("zf.service.services.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Request for unknown property \"X-Undefined\"");
    // No type is given here, so it has to be looked up by the property's name. An unknown name
    // gives an invalid variant even though the file has a value.
    const QVariant value = service->property(QStringLiteral("X-Undefined"));
    QLoggingCategory::setFilterRules(QString());
    QVERIFY(!value.isValid());
}

// ---------------------------------------------------------------------------------------------
// Cache record

// A build renders a service's record as soon as it is parsed and sets it aside; the service keeps
// what the rest of the build asks of it. What it saves is the record it would have saved, with
// the menu id and the types the build set meanwhile; a setter of another field first takes the
// fields back; a record that cannot be read back fails the stream instead of writing a part.
void ZoServiceTest::spilledRecordIsTheRecord()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/vendor/spilled.desktop"),
                                       "[Desktop Entry]\nType=Application\nName=Spilled\nGenericName=Generic\n"
                                       "Comment=Set aside\nIcon=spilled\nExec=spilled %U\nPath=/tmp\nKeywords=a;b;\n"
                                       "Categories=Office;\nMimeType=text/plain;\nNoDisplay=true\nOnlyShowIn=ZOX;\n"
                                       "X-ZOX-ParentApp=parent\nX-Other=other\nX-ZOX-FormFactors=desktop;\n"
                                       "Actions=one;\n[Desktop Action one]\nName=One\nExec=one\n");
    // Each call parses the file again, so the services below share nothing and can be changed one
    // by one.
    auto parse = [&path]() { return ZoServicePtr(new ZoService(path)); };
    // Stands for what a build sets after a record has been set aside. It is applied to the
    // reference and to the spilled services alike, or their records would differ for that reason
    // alone.
    auto built = [](const ZoServicePtr &service) {
        service->setMenuId(QStringLiteral("vendor-spilled.desktop"));
        service->_k_accessServiceTypes().append(ServiceTypeWithPreference(3, QStringLiteral("text/x-added")));
    };
    const ZoServicePtr whole = parse();
    built(whole);
    QVERIFY(whole->isValid());

    // Shared, because each spilled service needs the records for as long as it lives.
    auto spill = std::make_shared<MemorySpill>();
    auto spilled = [&spill, &parse]() {
        const ZoServicePtr service = parse();
        ZoServicePrivate *d = ZoServicePrivate::dataOf(service.data());
        QByteArray record;
        int menuIdAt = 0;
        int typesAt = 0;
        // Rendering comes before setSpilled(), which lets go of the fields that rendering needs.
        // The two positions mark where the menu id and the types stand in the record, the parts
        // that may still change and are put in afresh on saving.
        d->renderSpillRecord(record, menuIdAt, typesAt);
        d->setSpilled(spill, spill->append(record), record.size(), menuIdAt, typesAt);
        return service;
    };
    const ZoServicePtr slim = spilled();
    built(slim);
    // Setting the menu id and adding a type must not bring the dropped fields back; otherwise the
    // memory saved by the spill would be lost in each build.
    QVERIFY(ZoServicePrivate::dataOf(slim.data())->isSpilled());
    // Dropped, and kept: what the menu, the offers and the groups ask.
    QVERIFY(slim->comment().isEmpty() && slim->actions().isEmpty() && !slim->property(QStringLiteral("X-Other")).isValid());
    QCOMPARE(slim->categories(), whole->categories());
    QCOMPARE(slim->desktopEntryName(), whole->desktopEntryName());
    QCOMPARE(slim->parentApp(), QStringLiteral("parent"));
    QCOMPARE(slim->noDisplay(), whole->noDisplay());
    QCOMPARE(slim->showInCurrentDesktop(), whole->showInCurrentDesktop());
    // As hex, a failed comparison prints something readable. Equality shows that the set-aside
    // bytes and the two later changes were joined without a trace.
    QCOMPARE(savedRecord(slim).toHex(), savedRecord(whole).toHex());

    // A setter of a dropped field.
    const ZoServicePtr edited = spilled();
    built(edited);
    // The command line is among the dropped fields, so the service first reads its record back and
    // then changes the one value. The reference gets the same change, to stay comparable.
    edited->setExec(QStringLiteral("other"));
    whole->setExec(QStringLiteral("other"));
    QVERIFY(!ZoServicePrivate::dataOf(edited.data())->isSpilled());
    // The comment was empty while the service was spilled; having it again shows that all the
    // details came back, not only the field that was set.
    QCOMPARE(edited->comment(), whole->comment());
    QCOMPARE(savedRecord(edited).toHex(), savedRecord(whole).toHex());

    const ZoServicePtr lost = spilled();
    // Set after the record went in, so the failure strikes when saving wants the record back.
    spill->failing = true;
    bool ok = true;
    // Nothing but the prefix may be there: a part of a record in the cache would put each record
    // behind it out of step for a reader.
    QCOMPARE(savedRecord(lost, &ok), QByteArray("head"));
    QVERIFY(!ok);
}

void ZoServiceTest::cacheRecordRoundTrip()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/full.desktop"),
                                       "[Desktop Entry]\n"
                                       "Name=Full\nExec=full %U\nIcon=full-icon\nTerminal=true\nTerminalOptions=-x\n"
                                       "Path=/tmp\nComment=A comment\nGenericName=Generic\nAllowDefault=false\n"
                                       "X-ZOX-FormFactors=desktop,tablet\nKeywords=k1;k2;\nCategories=Utility;Qt;\n"
                                       "X-DBUS-StartupType=Multi\nInitialPreference=300\n"
                                       "ServiceTypes=A,-3,B\nMimeType=text/plain;\n"
                                       "X-Flatpak-RenamedFrom=one;two;\nX-Foo=bar\n"
                                       "Actions=new;_SEPARATOR_;\n"
                                       "[Desktop Action new]\nName=New\nExec=full --new\nIcon=new\nX-Extra=1\n");
    const ZoServicePtr original(new ZoService(path));
    QVERIFY(original->isValid());
    // The service in memory holds the full number; it is narrowed on the way into the record.
    // Without this check the 44 further down could also come from the parse.
    QCOMPARE(original->initialPreference(), 300);
    // Set before saving, so that the copy's storage id is the menu id. Without one it would be the
    // path.
    original->setMenuId(QStringLiteral("full.desktop"));

    const ZoServicePtr copy = roundTrip(original);
    QVERIFY(copy);
    QVERIFY(copy->isValid());
    QCOMPARE(copy->offset(), original->offset());
    QCOMPARE(copy->entryPath(), original->entryPath());
    QCOMPARE(copy->type(), original->type());
    QCOMPARE(copy->name(), original->name());
    QCOMPARE(copy->exec(), original->exec());
    QCOMPARE(copy->icon(), original->icon());
    QCOMPARE(copy->terminal(), true);
    QCOMPARE(copy->terminalOptions(), original->terminalOptions());
    QCOMPARE(copy->workingDirectory(), original->workingDirectory());
    QCOMPARE(copy->comment(), original->comment());
    QCOMPARE(copy->allowAsDefault(), false);
    QCOMPARE(copy->library(), original->library());
    QCOMPARE(copy->dbusStartupType(), ZoService::StartupMulti);
    QCOMPARE(copy->desktopEntryName(), QStringLiteral("full"));
    // 300 - 256 = 44. The field has one signed byte in the record, so values from -128 to 127 come
    // back unchanged.
    QCOMPARE(copy->initialPreference(), 44); // 300 keeps its low 8 bits
    QCOMPARE(copy->keywords(), original->keywords());
    QCOMPARE(copy->genericName(), original->genericName());
    QCOMPARE(copy->categories(), original->categories());
    QCOMPARE(copy->menuId(), original->menuId());
    QCOMPARE(copy->storageId(), QStringLiteral("full.desktop"));
    QCOMPARE(copy->formFactors(), QStringList({QStringLiteral("desktop"), QStringLiteral("tablet")}));
    // The preferences of the types are stored in full, unlike the initial preference: B and
    // text/plain took 300 from InitialPreference and must still have it.
    QCOMPARE(copy->_k_accessServiceTypes(), original->_k_accessServiceTypes());
    QCOMPARE(copy->_k_accessServiceTypes().first().preference, -3);
    QCOMPARE(copy->propertyNames(), original->propertyNames());
    // One plain text, one stored list and one value the parse derived, so each kind of property
    // makes the trip.
    for (const QString &key : {QStringLiteral("X-Foo"), QStringLiteral("X-Flatpak-RenamedFrom"), QStringLiteral("UntranslatedGenericName")}) {
        QCOMPARE(copy->property(key, QMetaType::QString), original->property(key, QMetaType::QString));
    }

    const QList<ZoServiceAction> actions = copy->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions.at(0).name(), QStringLiteral("new"));
    QCOMPARE(actions.at(0).text(), QStringLiteral("New"));
    QCOMPARE(actions.at(0).data(), original->actions().at(0).data());
    QVERIFY(actions.at(1).isSeparator());
    for (const ZoServiceAction &action : actions) {
        // An action read from a record must lead back to a service that is complete, with its name
        // and both actions, and not to an empty shell.
        QVERIFY(action.service());
        QCOMPARE(action.service()->name(), QStringLiteral("Full"));
        QCOMPARE(action.service()->actions().size(), 2);
    }
}

// The record leaves as one block; its bytes must be those of QDataStream writing each field
// in the documented order, for every kind of value a record can hold.
void ZoServiceTest::recordBytesAreTheStreamEncoding()
{
    // Filled field by field, without a parse, so that the record can hold values a desktop file
    // can't express, such as variants of other types or a null string inside a list.
    ZoServicePrivate d(QStringLiteral("/apps/b\u00e4r.desktop"));
    d.m_strType = QStringLiteral("Application");
    // The last character lies outside the 16-bit range and takes two code units, so a length
    // counted in characters would be wrong.
    d.details().m_strName = QStringLiteral("B\u00e4r \U0001F43B");
    // Empty but not null. QDataStream gives the two different length fields, and the record has to
    // keep them apart, also inside the keyword list below.
    d.details().m_strExec = QStringLiteral("");
    d.details().m_strComment = QStringLiteral("comment");
    d.m_bTerminal = true;
    d.m_initialPreference = 300;
    d.m_DBUSStartusType = ZoService::StartupMulti;
    d.details().m_lstKeywords = QStringList{QStringLiteral("k"), QString(), QStringLiteral("")};
    d.categories = QStringList{QStringLiteral("Utility")};
    d.menuId = QStringLiteral("b\u00e4r.desktop");
    d.details().m_lstFormFactors = QStringList();
    d.m_mapProps.insert(QStringLiteral("String"), QVariant(QStringLiteral("v")));
    // Two kinds of null: this variant holds a null string, the next has just the type and no
    // value. The stream also writes a null flag for a variant, so they need separate rows.
    d.m_mapProps.insert(QStringLiteral("NullString"), QVariant(QString()));
    d.m_mapProps.insert(QStringLiteral("NullOfType"), QVariant(QVariant::String));
    d.m_mapProps.insert(QStringLiteral("List"), QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    d.m_mapProps.insert(QStringLiteral("Int"), QVariant(7));
    d.m_mapProps.insert(QStringLiteral("Bool"), QVariant(true));
    d.m_mapProps.insert(QStringLiteral("Invalid"), QVariant());
    d.m_mapProps.insert(QStringLiteral("Map"), QVariantMap{{QStringLiteral("x"), QStringLiteral("1")}, {QStringLiteral("y"), 2}});
    ZoServiceAction action(QStringLiteral("new"), QStringLiteral("New"), QString(), QStringLiteral("b --new"), true);
    action.setData(QVariantMap{{QStringLiteral("Name[de]"), QStringLiteral("Neu")}});
    d.details().m_actions.append(action);
    d.details().m_actions.append(ZoServiceAction(QStringLiteral("_SEPARATOR_"), QString(), QString(), QString(), false));
    d.m_serviceTypes.append(ServiceTypeWithPreference(-3, QStringLiteral("text/plain")));
    // 70000 doesn't fit into 16 bits and -3 needs the sign, so together they pin the preference to
    // a signed 32-bit number.
    d.m_serviceTypes.append(ServiceTypeWithPreference(70000, QStringLiteral("Application")));

    QBuffer written;
    written.open(QIODevice::WriteOnly);
    QDataStream out(&written);
    out.setVersion(StreamVersion);
    d.save(out);

    QBuffer expected;
    expected.open(QIODevice::WriteOnly);
    QDataStream e(&expected);
    e.setVersion(StreamVersion);
    // The layout written out by hand, one field after the other. A field moved, added or resized
    // in save() shows up here, and the reading side must then change with it.
    e << qint32(EntryTypeService) << d.path;
    e << d.m_strType << d.details().m_strName << d.details().m_strExec << d.details().m_strIcon << qint8(1) << d.details().m_strTerminalOptions
      << d.details().m_strWorkingDirectory << d.details().m_strComment << qint8(0);
    // A count, then key and value pairs in ascending key order, spelled out instead of streaming
    // the map as a whole, so the order within the record is fixed as well.
    e << quint32(d.m_mapProps.size());
    for (auto it = d.m_mapProps.constBegin(); it != d.m_mapProps.constEnd(); ++it) {
        e << it.key() << it.value();
    }
    // 300 & 0xff is 44, the single byte that is left of the initial preference.
    e << d.details().m_strLibrary << qint8(ZoService::StartupMulti) << d.m_strDesktopEntryName << qint8(300 & 0xff)
      << d.details().m_lstKeywords << d.details().m_strGenName << d.categories << d.menuId;
    e << quint32(2) << d.details().m_actions.at(0) << d.details().m_actions.at(1);
    // Within each pair the preference stands before the name, the reverse of how desktop files
    // write it.
    e << quint32(2) << qint32(-3) << QStringLiteral("text/plain") << qint32(70000) << QStringLiteral("Application");
    e << d.details().m_lstFormFactors;
    QCOMPARE(written.data().toHex(), expected.data().toHex());
}

// A record read in place from a buffer must give what the stream reader gives: saving either
// reproduces the bytes. Records with values the in-place reader leaves to the stream reader are
// read all the same.
void ZoServiceTest::recordReadInPlace_data()
{
    QTest::addColumn<QVariant>("extraProperty");
    // Whether loadFromMemory() is expected to take the record. Where it declines, load() has to
    // read it from the same position.
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("strings, lists, maps") << QVariant(QStringLiteral("x")) << true;
    QTest::newRow("nested maps") << QVariant(QVariantMap{{QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}}}})
                                 << true;
    // A single value of another type is enough for the whole record to go to the stream reader.
    QTest::newRow("an int property") << QVariant(7) << false;
    // The list is turned down here though lists of strings are read in place: this one is a
    // variant list, with a number in it.
    QTest::newRow("a variant list property") << QVariant(QVariantList{QStringLiteral("a"), 1}) << false;
}

void ZoServiceTest::recordReadInPlace()
{
    QFETCH(QVariant, extraProperty);
    QFETCH(bool, inPlace);
    ZoServicePrivate d(QStringLiteral("/apps/r\u00e4.desktop"));
    d.m_strType = QStringLiteral("Service");
    d.details().m_strName = QStringLiteral("R\u00e4 \U0001F43B");
    d.details().m_strExec = QStringLiteral("");
    d.details().m_strLibrary = QStringLiteral("libr");
    d.m_bAllowAsDefault = true;
    // Negative, so a reader that takes the byte as unsigned would come back with 251.
    d.m_initialPreference = -5;
    d.m_DBUSStartusType = ZoService::StartupUnique;
    d.details().m_lstKeywords = QStringList{QStringLiteral("k"), QString(), QStringLiteral("")};
    d.details().m_lstFormFactors = QStringList{QStringLiteral("desktop")};
    d.m_mapProps.insert(QStringLiteral("String"), QVariant(QStringLiteral("v")));
    d.m_mapProps.insert(QStringLiteral("NullString"), QVariant(QString()));
    // The second element is null and has to stay so; reading it as empty would change the bytes
    // when the record is saved again.
    d.m_mapProps.insert(QStringLiteral("List"), QVariant(QStringList{QStringLiteral("a"), QString()}));
    d.m_mapProps.insert(QStringLiteral("Invalid"), QVariant());
    d.m_mapProps.insert(QStringLiteral("Extra"), extraProperty);
    ZoServiceAction action(QStringLiteral("new"), QStringLiteral("New"), QString(), QStringLiteral("r --new"), true);
    action.setData(QVariantMap{{QStringLiteral("Name[de]"), QStringLiteral("Neu")}});
    d.details().m_actions.append(action);
    d.details().m_actions.append(ZoServiceAction(QStringLiteral("_SEPARATOR_"), QString(), QString(), QString(), false));
    d.m_serviceTypes.append(ServiceTypeWithPreference(70000, QStringLiteral("ZoPlugin")));

    // Three bytes in front put the record at an odd position, so a reader can't rely on aligned
    // numbers or on the start of the buffer.
    QByteArray bytes("pad");
    {
        QBuffer out(&bytes);
        // Append matters: opened for writing alone, a QBuffer empties its array and the padding
        // would be gone.
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        QDataStream str(&out);
        str.setVersion(StreamVersion);
        d.save(str);
        str << qint32(12345); // what follows the record must be where the reader stops
    }
    // Reads like a caller of the cache would: type number and path first, as the path is needed to
    // construct the object, then the rest in place or from the stream. The number after the record
    // is returned along with the object.
    const auto readBack = [](QIODevice *device, bool *readInPlace) {
        QDataStream in(device);
        in.setVersion(StreamVersion);
        device->seek(3);
        qint32 type = 0;
        QString path;
        in >> type >> path;
        auto *read = new ZoServicePrivate(path);
        *readInPlace = read->loadFromMemory(in);
        // After a refusal the stream reader starts from wherever the stream is, so
        // loadFromMemory() must leave the position as it found it. If it didn't, the number read
        // next would not be 12345.
        if (!*readInPlace) {
            read->load(in);
        }
        qint32 after = 0;
        in >> after;
        return std::make_pair(std::unique_ptr<ZoServicePrivate>(read), after);
    };

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    bool readInPlace = false;
    auto fromBuffer = readBack(&buffer, &readInPlace);
    QCOMPARE(readInPlace, inPlace);
    // Holds for both ways of reading: the in-place reader has to move the device past the record,
    // just as reading from the stream does.
    QCOMPARE(fromBuffer.second, 12345);

    ZoTestEnvironment env;
    // The same bytes from a file on disk. There is no buffer in memory to read from, so the
    // in-place reader declines in each row and the result comes from load().
    QFile file(env.writeFile(QStringLiteral("record"), bytes));
    QVERIFY(file.open(QIODevice::ReadOnly));
    auto fromFile = readBack(&file, &readInPlace);
    QVERIFY(!readInPlace);
    QCOMPARE(fromFile.second, 12345);

    // Saving again and comparing with the original bytes covers each field of the record,
    // including null against empty. The padding and the number at the end are written too, so that
    // the arrays match as a whole.
    for (ZoServicePrivate *read : {fromBuffer.first.get(), fromFile.first.get()}) {
        QVERIFY(read->isValid());
        QBuffer again;
        again.open(QIODevice::WriteOnly);
        again.write("pad");
        QDataStream str(&again);
        str.setVersion(StreamVersion);
        read->save(str);
        str << qint32(12345);
        QCOMPARE(again.data().toHex(), bytes.toHex());
    }
    QCOMPARE(fromBuffer.first->details().m_actions.size(), 2);
    // The data of an action is a map of its own inside the record; both readers must arrive at the
    // same one.
    QCOMPARE(fromBuffer.first->details().m_actions.at(0).data(), fromFile.first->details().m_actions.at(0).data());
}

void ZoServiceTest::damagedRecord_data()
{
    QTest::addColumn<int>("cut");
    // The cuts reach further and further back from the end, so that reading breaks off in
    // different fields. A single missing byte already has to be noticed.
    for (int cut : {1, 5, 20, 60}) {
        QTest::newRow(qPrintable(QStringLiteral("record cut %1 bytes before its end").arg(cut))) << cut;
    }
}

void ZoServiceTest::damagedRecord()
{
    QFETCH(int, cut);
    const ZoServicePtr service(new ZoService(QStringLiteral("Cut"), QStringLiteral("cut"), QString()));
    service->_k_accessServiceTypes().append(ServiceTypeWithPreference(5, QStringLiteral("text/plain")));
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream out(&buffer);
    out.setVersion(StreamVersion);
    service->save(out);
    QByteArray bytes = buffer.data();
    // Guards the test itself: a cut as long as the record would leave nothing, and then not even
    // the type number could be read.
    QVERIFY(bytes.size() > cut);
    bytes.chop(cut);

    QBuffer damaged(&bytes);
    damaged.open(QIODevice::ReadOnly);
    QDataStream in(&damaged);
    in.setVersion(StreamVersion);
    qint32 type = 0;
    in >> type;
    // The constructor can't return an error, so it reports the damage in two ways: the object is
    // invalid and the stream is no longer Ok. Code that reads records can rely on either.
    const ZoServicePtr read(new ZoService(in, 0));
    QVERIFY(!read->isValid());
    QVERIFY(in.status() != QDataStream::Ok);
}

// ---------------------------------------------------------------------------------------------
// Construction in code and setters

void ZoServiceTest::madeInCode()
{
    const ZoServicePtr service(new ZoService(QStringLiteral("Made"), QStringLiteral("made %f"), QStringLiteral("icon")));
    QVERIFY(service->isValid());
    QVERIFY(service->isApplication());
    // Higher than the 1 that types from a file get when it sets no InitialPreference.
    QCOMPARE(service->initialPreference(), 10);
    QVERIFY(service->allowAsDefault());
    // There is no file behind such a service, so it has no path.
    QVERIFY(service->entryPath().isEmpty());
    QCOMPARE(service->exec(), QStringLiteral("made %f"));
    QCOMPARE(service->dbusStartupType(), ZoService::StartupNone);
}

void ZoServiceTest::settersClearEntryPath()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/set.desktop"),
                                       "[Desktop Entry]\nName=S\nExec=s\n");
    const ZoServicePtr service(new ZoService(path));
    // A null argument is no change, so the path stays. The two setters are called before the real
    // change for that reason; afterwards the path would be gone anyway.
    service->setExec(QString());
    service->setWorkingDirectory(QString());
    QCOMPARE(service->entryPath(), path);
    // Without a menu id the path serves as the storage id.
    QCOMPARE(service->storageId(), path);
    service->setExec(QStringLiteral("other"));
    QCOMPARE(service->exec(), QStringLiteral("other"));
    // With its command line changed, the service no longer matches the file, so it stops naming
    // it.
    QVERIFY(service->entryPath().isEmpty());

    // The copy constructor gives an independent service: setting an option on the copy must leave
    // the source as it was.
    const ZoServicePtr copy(new ZoService(*service));
    copy->setTerminalOptions(QStringLiteral("-e"));
    QVERIFY(service->terminalOptions().isEmpty());
}

void ZoServiceTest::lightCopiesAreIndependent()
{
    ZoServicePtr original(new ZoService(QStringLiteral("Editor"), QStringLiteral("editor %f"), QStringLiteral("ed")));
    original->setMenuId(QStringLiteral("editor.desktop"));
    // A null pointer gives a null pointer back, so callers needn't check first.
    QCOMPARE(ZoService::lightCopy(ZoServicePtr()), ZoServicePtr());

    ZoServicePtr first = ZoService::lightCopy(original);
    ZoServicePtr second = ZoService::lightCopy(original);
    // Light copies are objects of their own; what they share is the data behind them, until one
    // side changes it.
    QVERIFY(first.data() != original.data());
    QCOMPARE(first->exec(), QStringLiteral("editor %f"));

    // A change on any side stays on that side.
    first->setExec(QStringLiteral("other %u"));
    // The source is changed after the copies were made. Both copies must keep the old menu id, so
    // a setter has to detach from the shared data first, whichever side it is called on.
    original->setMenuId(QStringLiteral("renamed.desktop"));
    QCOMPARE(original->exec(), QStringLiteral("editor %f"));
    QCOMPARE(first->exec(), QStringLiteral("other %u"));
    QCOMPARE(first->menuId(), QStringLiteral("editor.desktop"));
    QCOMPARE(second->exec(), QStringLiteral("editor %f"));
    QCOMPARE(second->menuId(), QStringLiteral("editor.desktop"));
    // The deleted mark too.
    first->setDeleted(true);
    QVERIFY(first->isDeleted());
    QVERIFY(!second->isDeleted());
    // A copy takes the mark of the service it is made from, not that of another copy from the same
    // source.
    QVERIFY(!ZoService::lightCopy(second)->isDeleted());
    // Now the other way round: marking a copy must not reach back to the source.
    second->setDeleted(true);
    QVERIFY(!original->isDeleted());

    // The shared data outlives the object it came from.
    original.reset();
    QCOMPARE(second->name(), QStringLiteral("Editor"));
    // Writing after the source is gone covers the case where the data was shared before and the
    // detaching side is among the last owners.
    second->setExec(QStringLiteral("last"));
    QCOMPARE(second->exec(), QStringLiteral("last"));
}

ZO_ISOLATED_TEST_MAIN(ZoServiceTest)

#include "tst_zoservice.moc"
