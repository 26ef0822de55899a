#include "zoservice.h"
#include "zoservice_p.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetypefactory_p.h"

#include "zoconfiggroup.h"
#include "zoconfiggroupreader_p.h"
#include "zodesktopfile.h"
#include "zoshell.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <cstring>
#include <typeinfo>
#include <QBuffer>
#include <QDataStream>
#include <QtEndian>
#include <QDir>
#include <QIODevice>
#include <QStandardPaths>

namespace
{
constexpr qint64 ByteSize = 1;
constexpr qint64 MinVariantSize = ZoVarnexFormat::MinStoredVariantSize;
constexpr qint64 MinStringSize = ZoVarnexFormat::MinStoredStringSize;
// An action is four strings, a variant and a byte; a service type a qint32 and a string.
constexpr qint64 MinActionSize = 4 * MinStringSize + MinVariantSize + ByteSize;
constexpr qint64 MinServiceTypeSize = 4 + MinStringSize;
constexpr int MaxVariantDepth = ZoVarnexFormat::MaxStoredVariantDepth;

const QString ApplicationType = QStringLiteral("Application");
const QString ServiceType = QStringLiteral("Service");

// The file name of `path` without its directory and without its last extension.
QString fileBaseName(const QString &path)
{
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        name.truncate(dot);
    }
    return name;
}

// Without a QFileInfo for the usual absolute path; anything else (resource paths among them)
// is Qt's to decide.
bool isAbsolutePath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path);
}

// Bytes of a key of known size against a literal of that size (a compare the compiler inlines).
template<int N>
bool is(QLatin1String key, const char (&literal)[N])
{
    return std::memcmp(key.data(), literal, N - 1) == 0;
}

// The keys of the desktop group that the service keeps in fields of its own (or drops) instead
// of passing them on as properties. Asked for every key of every file, so by length first.
bool isConsumedKey(QLatin1String key)
{
    switch (key.size()) {
    case 4:
        return is(key, "Name") || is(key, "Type") || is(key, "Exec") || is(key, "Icon") || is(key, "Path");
    case 6:
        return is(key, "Hidden");
    case 7:
        return is(key, "Version") || is(key, "Comment") || is(key, "Actions");
    case 8:
        return is(key, "Encoding") || is(key, "Terminal") || is(key, "Keywords") || is(key, "MimeType");
    case 10:
        return is(key, "Categories");
    case 11:
        return is(key, "GenericName");
    case 12:
        return is(key, "ServiceTypes") || is(key, "AllowDefault");
    case 13:
        return is(key, "X-ZOX-Library");
    case 14:
        return is(key, "X-ZOX-Keywords");
    case 15:
        return is(key, "TerminalOptions");
    case 17:
        return is(key, "X-ZOX-FormFactors") || is(key, "InitialPreference");
    case 18:
        return is(key, "X-ZOX-ServiceTypes") || is(key, "X-DBUS-StartupType");
    default:
        return false;
    }
}

bool readInt8(QDataStream &str, qint8 &value)
{
    value = 0;
    if (ZoVarnexReader::bytesLeft(str) < ByteSize) {
        if (str.status() == QDataStream::Ok) {
            str.setStatus(QDataStream::ReadPastEnd);
        }
        return false;
    }
    str >> value;
    return str.status() == QDataStream::Ok;
}

bool readVariantAt(QDataStream &str, QVariant &value, int depth);

bool readVariantPairs(QDataStream &str, QVariantMap *map, QVariantHash *hash, int depth)
{
    quint32 count = 0;
    if (!ZoVarnexReader::readCount(str, count, 0xFFFFFFFFu, MinStringSize + MinVariantSize)) {
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant element;
        if (!ZoVarnexReader::readString(str, key) || !readVariantAt(str, element, depth + 1)) {
            return false;
        }
        if (map) {
            map->insert(key, element);
        } else {
            hash->insert(key, element);
        }
    }
    return true;
}

bool readVariantAt(QDataStream &str, QVariant &value, int depth)
{
    value = QVariant();
    if (depth > MaxVariantDepth) {
        ZoVarnexReader::markCorrupt(str);
        return false;
    }
    const qint64 start = str.device() ? str.device()->pos() : 0;
    qint32 typeId = 0;
    qint8 isNull = 0;
    if (!ZoVarnexReader::readInt(str, typeId) || !readInt8(str, isNull)) {
        return false;
    }
    switch (typeId) {
    case QMetaType::UnknownType:
        return true;
    case QMetaType::QString: {
        QString text;
        if (!ZoVarnexReader::readString(str, text)) {
            return false;
        }
        value = text;
        return true;
    }
    case QMetaType::QStringList: {
        QStringList list;
        if (!ZoVarnexReader::readStringList(str, list)) {
            return false;
        }
        value = list;
        return true;
    }
    case QMetaType::QVariantList: {
        quint32 count = 0;
        if (!ZoVarnexReader::readCount(str, count, 0xFFFFFFFFu, MinVariantSize)) {
            return false;
        }
        QVariantList list;
        for (quint32 i = 0; i < count; ++i) {
            QVariant element;
            if (!readVariantAt(str, element, depth + 1)) {
                return false;
            }
            list.append(element);
        }
        value = list;
        return true;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        if (!readVariantPairs(str, &map, nullptr, depth)) {
            return false;
        }
        value = map;
        return true;
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash;
        if (!readVariantPairs(str, nullptr, &hash, depth)) {
            return false;
        }
        value = hash;
        return true;
    }
    default:
        break;
    }
    // Qt's reader reserves the raw count of list types before reading them; only the types that
    // do not are left to it. User types name a type this process may not know.
    if (typeId >= QMetaType::User || typeId == QMetaType::QByteArrayList || typeId < 0
        || !QMetaType::isRegistered(typeId)) {
        ZoVarnexReader::markCorrupt(str);
        return false;
    }
    if (!ZoVarnexReader::seek(str, start)) {
        return false;
    }
    str >> value;
    return str.status() == QDataStream::Ok;
}

const QStringList &fixedPropertyNames()
{
    static const QStringList names{
        QStringLiteral("Type"),
        QStringLiteral("Name"),
        QStringLiteral("Comment"),
        QStringLiteral("GenericName"),
        QStringLiteral("Icon"),
        QStringLiteral("Exec"),
        QStringLiteral("Terminal"),
        QStringLiteral("TerminalOptions"),
        QStringLiteral("Path"),
        QStringLiteral("ServiceTypes"),
        QStringLiteral("AllowAsDefault"),
        QStringLiteral("InitialPreference"),
        QStringLiteral("Library"),
        QStringLiteral("DesktopEntryPath"),
        QStringLiteral("DesktopEntryName"),
        QStringLiteral("Keywords"),
        QStringLiteral("FormFactors"),
        QStringLiteral("Categories"),
    };
    return names;
}

QVariant stringOrInvalid(const QString &text)
{
    return text.isNull() ? QVariant() : QVariant(text);
}

bool systemSettingsInstalled()
{
    static const bool found = !QStandardPaths::findExecutable(QStringLiteral("prefdesk5")).isEmpty();
    return found;
}
}

// ---------------------------------------------------------------------------------------------
// Stream helpers

bool ZoServiceStream::readVariant(QDataStream &str, QVariant &value)
{
    return readVariantAt(str, value, 0);
}

void ZoServiceStream::writeVariantMap(QDataStream &str, const QMap<QString, QVariant> &map)
{
    // Qt's own operator writes the pairs from the last key to the first; the record promises
    // ascending order.
    str << quint32(map.size());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        str << it.key() << it.value();
    }
}

bool ZoServiceStream::readVariantMap(QDataStream &str, QMap<QString, QVariant> &map)
{
    map.clear();
    return readVariantPairs(str, &map, nullptr, 0);
}

QVariant ZoServiceStream::convertStored(const QString &name, const QVariant &stored, QMetaType::Type t)
{
    // A value stored with its final type (a string list such as X-Flatpak-RenamedFrom) must not
    // go through its text: a list of two or more elements has no string form and would come
    // back empty.
    if (t == QMetaType::QString || stored.userType() == int(t)) {
        return stored;
    }
    if (stored.userType() == QMetaType::QStringList) {
        QVariant converted = stored;
        if (converted.convert(int(t))) {
            return converted;
        }
    }
    return ZoConfigGroup::convertToQVariant(name.toUtf8().constData(), stored.toString().toUtf8(),
                                            QVariant(QVariant::Type(t)));
}

QMetaType::Type ZoServiceStream::definedPropertyType(const QString &name)
{
    // Asked while a service is read from the cache: no cache check here, which could replace the
    // file under the factory that is reading.
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return QMetaType::UnknownType;
    }
    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(db);
    return factory ? QMetaType::Type(factory->propertyTypeByName(name)) : QMetaType::UnknownType;
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServicePrivate::ZoServicePrivate(const QString &path)
    : ZoVarnexEntryPrivate(path)
    , m_bAllowAsDefault(false)
    , m_bTerminal(false)
    , m_bValid(true)
{
}

ZoServicePrivate::ZoServicePrivate(QDataStream &str, int offset)
    : ZoVarnexEntryPrivate(str, offset)
    , m_bAllowAsDefault(false)
    , m_bTerminal(false)
    , m_bValid(true)
{
    load(str);
}

ZoServicePrivate::ZoServicePrivate(const ZoServicePrivate &other)
    : ZoVarnexEntryPrivate(other.path)
    , m_lstFormFactors(other.m_lstFormFactors)
    , categories(other.categories)
    , menuId(other.menuId)
    , m_strType(other.m_strType)
    , m_strName(other.m_strName)
    , m_strExec(other.m_strExec)
    , m_strIcon(other.m_strIcon)
    , m_strTerminalOptions(other.m_strTerminalOptions)
    , m_strWorkingDirectory(other.m_strWorkingDirectory)
    , m_strComment(other.m_strComment)
    , m_strLibrary(other.m_strLibrary)
    , m_initialPreference(other.m_initialPreference)
    , m_serviceTypes(other.m_serviceTypes)
    , m_strDesktopEntryName(other.m_strDesktopEntryName)
    , m_DBUSStartusType(other.m_DBUSStartusType)
    , m_mapProps(other.m_mapProps)
    , m_lstKeywords(other.m_lstKeywords)
    , m_strGenName(other.m_strGenName)
    , m_actions(other.m_actions)
    , m_bAllowAsDefault(other.m_bAllowAsDefault)
    , m_bTerminal(other.m_bTerminal)
    , m_bValid(other.m_bValid)
{
    mOffset = other.mOffset;
    deleted = other.deleted;
}

ZoServicePrivate::~ZoServicePrivate() = default;

ZoVarnexEntryPrivate *ZoServicePrivate::duplicate() const
{
    return new ZoServicePrivate(*this);
}

void ZoServicePrivate::init(const ZoDesktopFile *config, ZoService *q)
{
    if (path.isEmpty()) {
        m_bValid = false;
        return;
    }
    const bool absPath = isAbsolutePath(path);
    // One reader for the whole group: the group is found and the language taken once, not
    // for each of the thirty-odd keys below.
    const ZoConfigGroupReader desktopGroup(config->desktopGroup());

    deleted = desktopGroup.readBoolEntry(QLatin1String("Hidden"), false);
    if (deleted) {
        m_bValid = false;
        return;
    }

    m_strName = desktopGroup.readEntry(QLatin1String("Name"));
    if (m_strName.isEmpty()) {
        m_strName = fileBaseName(path);
    }

    m_strType = desktopGroup.readEntry(QLatin1String("Type"));
    if (m_strType.isEmpty()) {
        m_strType = ApplicationType;
    } else if (m_strType != ApplicationType && m_strType != ServiceType) {
        qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                      << "instead of \"Application\" or \"Service\"";
        m_bValid = false;
        return;
    }

    m_strExec = desktopGroup.readEntry(QLatin1String("Exec"));
    if (m_strType == ApplicationType && m_strExec.isEmpty()) {
        qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                      << "but no Exec line";
        m_bValid = false;
        return;
    }

    if (desktopGroup.hasKey(QLatin1String("TryExec")) && !config->tryExec()) {
        deleted = true;
        m_bValid = false;
        return;
    }

    if (absPath) {
        const QStandardPaths::StandardLocation locationType = config->locationType();
        if (m_strType == ApplicationType && locationType != QStandardPaths::ApplicationsLocation) {
            qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                          << "but is located under \"" << QStandardPaths::displayName(locationType)
                                          << "\" instead of \"Applications\"";
            m_bValid = false;
            return;
        }
        if (m_strType == ServiceType && locationType != QStandardPaths::GenericDataLocation) {
            qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                          << "but is located under \"" << QStandardPaths::displayName(locationType)
                                          << "\" instead of \"Shared Data\"/zoservices5";
            m_bValid = false;
            return;
        }
    }

    m_strIcon = desktopGroup.readEntry(QLatin1String("Icon"));
    m_bTerminal = desktopGroup.readBoolEntry(QLatin1String("Terminal"), false);
    m_strTerminalOptions = desktopGroup.readEntry(QLatin1String("TerminalOptions"));
    m_strWorkingDirectory = ZoShell::tildeExpand(desktopGroup.readPathEntry(QLatin1String("Path")));
    m_strComment = desktopGroup.readEntry(QLatin1String("Comment"));
    m_strGenName = desktopGroup.readEntry(QLatin1String("GenericName"));
    const QString untranslatedGenericName = desktopGroup.readEntryUntranslated(QLatin1String("GenericName"));

    m_lstFormFactors = desktopGroup.readListEntry(QLatin1String("X-ZOX-FormFactors"));
    m_lstKeywords = desktopGroup.readXdgListEntry(QLatin1String("Keywords"));
    m_lstKeywords += desktopGroup.readListEntry(QLatin1String("X-ZOX-Keywords"));
    categories = desktopGroup.readXdgListEntry(QLatin1String("Categories"));

    m_strLibrary = desktopGroup.readEntry(QLatin1String("X-ZOX-Library"));
    if (!m_strLibrary.isEmpty() && m_strType == ApplicationType) {
        qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                      << "but also has a X-ZOX-Library key. This works for now,"
                                         " but makes user-preference handling difficult, so support for this might"
                                         " be removed at some point. Consider splitting it into two desktop files.";
    }

    QStringList lstServiceTypes = desktopGroup.readListEntry(QLatin1String("ServiceTypes"));
    lstServiceTypes += desktopGroup.readListEntry(QLatin1String("X-ZOX-ServiceTypes"));
    lstServiceTypes += desktopGroup.readXdgListEntry(QLatin1String("MimeType"));
    if (m_strType == ApplicationType && !lstServiceTypes.contains(ApplicationType)) {
        lstServiceTypes.append(ApplicationType);
    }
    m_initialPreference = desktopGroup.readIntEntry(QLatin1String("InitialPreference"), 1);
    // A number right after a type name is that type's own preference.
    m_serviceTypes.reserve(lstServiceTypes.size());
    for (int i = 0; i < lstServiceTypes.size(); ++i) {
        const QString &st = lstServiceTypes.at(i);
        if (st.isEmpty()) {
            qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has an empty MimeType!";
            continue;
        }
        int preference = m_initialPreference;
        // A name (nearly every entry) starts with a letter, which no number does.
        if (i + 1 < lstServiceTypes.size() && !lstServiceTypes.at(i + 1).isEmpty()
            && !lstServiceTypes.at(i + 1).at(0).isLetter()) {
            bool isNumber = false;
            const int number = lstServiceTypes.at(i + 1).toInt(&isNumber, 10);
            if (isNumber) {
                preference = number;
                ++i;
            }
        }
        m_serviceTypes.append(ServiceTypeWithPreference(preference, st));
    }

    const QString dbusStartupType = desktopGroup.readEntry(QLatin1String("X-DBUS-StartupType")).toLower();
    if (dbusStartupType == QLatin1String("unique")) {
        m_DBUSStartusType = ZoService::StartupUnique;
    } else if (dbusStartupType == QLatin1String("multi")) {
        m_DBUSStartusType = ZoService::StartupMulti;
    } else {
        m_DBUSStartusType = ZoService::StartupNone;
    }
    m_strDesktopEntryName = fileBaseName(path);

    // A control module without a command line of its own runs in its parent application.
    if (m_strExec.isEmpty() && serviceTypes().contains(QStringLiteral("ZoCModule"))) {
        const QString parentApp = desktopGroup.readEntry(QLatin1String("X-ZOX-ParentApp"));
        if (parentApp == QLatin1String("zoinfocenter")) {
            m_strExec = QStringLiteral("zoinfocenter ") + m_strDesktopEntryName;
        } else if (parentApp == QLatin1String("zocontrol")) {
            if (!desktopGroup.readEntry(QLatin1String("X-ZOX-System-Settings-Parent-Category")).isEmpty()
                && systemSettingsInstalled()) {
                m_strExec = QStringLiteral("prefdesk5 ") + m_strDesktopEntryName;
            } else {
                m_strExec = QStringLiteral("zocmshell5 ") + m_strDesktopEntryName;
            }
        }
    }

    m_bAllowAsDefault = desktopGroup.readBoolEntry(QLatin1String("AllowDefault"), true);

    // Every key that no step above consumed becomes a property, with its text for the current
    // language; localized variants are read through their plain key, never stored on their own.
    const QLatin1String pluginCategory("X-ZOX-PluginInfo-Category");
    if (desktopGroup.hasPlainKey(pluginCategory)) {
        const QString categoryKey = ZoConfigGroupReader::keyText(pluginCategory);
        m_mapProps.insert(categoryKey, desktopGroup.readEntryUntranslated(pluginCategory));
        m_mapProps.insert(categoryKey + QStringLiteral("-Translated"), desktopGroup.readEntry(pluginCategory));
    }
    const QLatin1String untranslatedGenericNameKey("UntranslatedGenericName");
    const QLatin1String renamedFrom("X-Flatpak-RenamedFrom");
    desktopGroup.forEachKey([&](QLatin1String key) {
        if (isConsumedKey(key) || std::memchr(key.data(), '[', size_t(key.size())) || key == pluginCategory
            || (key == untranslatedGenericNameKey && !untranslatedGenericName.isEmpty())) {
            return;
        }
        const QString name = ZoConfigGroupReader::keyText(key);
        if (key == renamedFrom) {
            m_mapProps.insert(name, desktopGroup.readXdgListEntry(key));
        } else {
            m_mapProps.insert(name, QVariant(desktopGroup.readListedEntry(key)));
        }
    });
    if (!untranslatedGenericName.isEmpty()) {
        m_mapProps.insert(ZoConfigGroupReader::keyText(untranslatedGenericNameKey), untranslatedGenericName);
    }

    if (desktopGroup.hasKey(QLatin1String("Actions"))) {
        parseActions(config, q);
    }
}

void ZoServicePrivate::parseActions(const ZoDesktopFile *config, ZoService *q)
{
    const QStringList keys = config->readActions();
    if (keys.isEmpty()) {
        return;
    }
    const ZoServicePtr serviceClone(new ZoService(*q));
    const QString separator = QStringLiteral("_SEPARATOR_");
    for (const QString &group : keys) {
        if (group == separator) {
            m_actions.append(ZoServiceAction(group, QString(), QString(), QString(), false, serviceClone));
            continue;
        }
        const ZoConfigGroupReader cg(config->actionGroup(group));
        if (!cg.exists()) {
            qCWarning(ZOSERVICE_SERVICES) << "The desktop file" << path << "references the action" << group
                                          << "but doesn't define it";
            continue;
        }
        const QLatin1String nameKey("Name");
        const QLatin1String iconKey("Icon");
        const QLatin1String execKey("Exec");
        const QLatin1String noDisplayKey("NoDisplay");
        if (!cg.hasKey(nameKey) || !cg.hasKey(execKey)) {
            qCWarning(ZOSERVICE_SERVICES) << "The action" << group << "in the desktop file" << path
                                          << "has no Name or no Exec key";
            continue;
        }
        // Every other key (translations of the name included) travels along as the action's data.
        QVariantMap actionData;
        cg.forEachKey([&](QLatin1String key) {
            if (key == nameKey || key == iconKey || key == execKey || key == noDisplayKey) {
                return;
            }
            actionData.insert(ZoConfigGroupReader::keyText(key), QVariant(cg.readListedEntry(key)));
        });
        ZoServiceAction action(group, cg.readEntry(nameKey), cg.readEntry(iconKey), cg.readEntry(execKey),
                               cg.readBoolEntry(noDisplayKey, false), serviceClone);
        action.setData(QVariant(actionData));
        m_actions.append(action);
    }
    // The clone lists the actions too, but without pointing back at itself: each of its actions
    // holding the clone would keep the clone alive for ever. Services read from the cache have
    // the same shape.
    QList<ZoServiceAction> cloneActions = m_actions;
    for (ZoServiceAction &action : cloneActions) {
        action.attachService(ZoServicePtr());
    }
    serviceClone->setActions(cloneActions);
}

// ---------------------------------------------------------------------------------------------
// The cache record

bool ZoServicePrivate::loadFromMemory(QDataStream &s)
{
    auto *buffer = qobject_cast<QBuffer *>(s.device());
    if (!buffer || s.status() != QDataStream::Ok || s.byteOrder() != QDataStream::BigEndian
        || s.version() != QDataStream::Qt_5_2) {
        return false;
    }
    const QByteArray &bytes = buffer->data();
    const qint64 start = buffer->pos();
    if (start < 0 || start > bytes.size()) {
        return false;
    }
    ZoVarnexFormat::RecordReader r(bytes.constData() + start, bytes.constData() + bytes.size());
    qint8 def = 0;
    qint8 term = 0;
    qint8 dst = 0;
    qint8 initpref = 0;
    quint32 mapCount = 0;
    bool ok = r.string(m_strType) && r.string(m_strName) && r.string(m_strExec) && r.string(m_strIcon) && r.int8(term)
        && r.string(m_strTerminalOptions) && r.string(m_strWorkingDirectory) && r.string(m_strComment) && r.int8(def)
        && r.count(mapCount, MinStringSize + MinVariantSize);
    m_mapProps.clear();
    for (quint32 i = 0; ok && i < mapCount; ++i) {
        QString key;
        QVariant value;
        ok = r.string(key) && r.variant(value);
        if (ok) {
            m_mapProps.insert(key, value);
        }
    }
    quint32 actionCount = 0;
    ok = ok && r.string(m_strLibrary) && r.int8(dst) && r.string(m_strDesktopEntryName) && r.int8(initpref)
        && r.stringList(m_lstKeywords) && r.string(m_strGenName) && r.stringList(categories) && r.string(menuId)
        && r.count(actionCount, MinActionSize);
    for (quint32 i = 0; ok && i < actionCount; ++i) {
        QString name;
        QString text;
        QString icon;
        QString exec;
        QVariant data;
        qint8 noDisplay = 0;
        ok = r.string(name) && r.string(text) && r.string(icon) && r.string(exec) && r.variant(data) && r.int8(noDisplay);
        if (ok) {
            ZoServiceAction action(name, text, icon, exec, noDisplay != 0);
            action.setData(data);
            m_actions.append(action);
        }
    }
    quint32 typeCount = 0;
    ok = ok && r.count(typeCount, MinServiceTypeSize);
    if (ok) {
        m_serviceTypes.reserve(int(typeCount));
    }
    for (quint32 i = 0; ok && i < typeCount; ++i) {
        qint32 preference = 0;
        QString serviceType;
        ok = r.int32(preference) && r.string(serviceType);
        if (ok) {
            m_serviceTypes.append(ServiceTypeWithPreference(preference, serviceType));
        }
    }
    ok = ok && r.stringList(m_lstFormFactors) && buffer->seek(start + (r.position() - (bytes.constData() + start)));
    if (!ok) {
        m_actions.clear();
        m_serviceTypes.clear();
        buffer->seek(start);
        return false;
    }
    m_bAllowAsDefault = def != 0;
    m_bTerminal = term != 0;
    m_DBUSStartusType = (dst >= ZoService::StartupNone && dst <= ZoService::StartupMulti) ? ZoService::DBusStartupType(dst)
                                                                                        : ZoService::StartupNone;
    m_initialPreference = initpref;
    m_bValid = true;
    return true;
}

void ZoServicePrivate::load(QDataStream &s)
{
    if (loadFromMemory(s)) {
        return;
    }
    qint8 def = 0;
    qint8 term = 0;
    qint8 dst = 0;
    qint8 initpref = 0;
    // Each step reads only when the previous one succeeded; the caller checks the status.
    const bool ok = ZoVarnexReader::readString(s, m_strType) && ZoVarnexReader::readString(s, m_strName)
        && ZoVarnexReader::readString(s, m_strExec) && ZoVarnexReader::readString(s, m_strIcon)
        && readInt8(s, term) && ZoVarnexReader::readString(s, m_strTerminalOptions)
        && ZoVarnexReader::readString(s, m_strWorkingDirectory) && ZoVarnexReader::readString(s, m_strComment)
        && readInt8(s, def) && ZoServiceStream::readVariantMap(s, m_mapProps)
        && ZoVarnexReader::readString(s, m_strLibrary) && readInt8(s, dst)
        && ZoVarnexReader::readString(s, m_strDesktopEntryName) && readInt8(s, initpref)
        && ZoVarnexReader::readStringList(s, m_lstKeywords) && ZoVarnexReader::readString(s, m_strGenName)
        && ZoVarnexReader::readStringList(s, categories) && ZoVarnexReader::readString(s, menuId);
    if (!ok) {
        m_bValid = false;
        return;
    }
    m_bAllowAsDefault = def != 0;
    m_bTerminal = term != 0;
    // One byte on disk; a value outside the enumeration is damage and must not reach the enum.
    m_DBUSStartusType = (dst >= ZoService::StartupNone && dst <= ZoService::StartupMulti) ? ZoService::DBusStartupType(dst)
                                                                                        : ZoService::StartupNone;
    m_initialPreference = initpref;

    quint32 count = 0;
    if (!ZoVarnexReader::readCount(s, count, 0xFFFFFFFFu, MinActionSize)) {
        m_bValid = false;
        return;
    }
    for (quint32 i = 0; i < count; ++i) {
        ZoServiceAction action;
        s >> action;
        if (!ZoVarnexReader::isOk(s)) {
            m_bValid = false;
            return;
        }
        m_actions.append(action);
    }

    if (!ZoVarnexReader::readCount(s, count, 0xFFFFFFFFu, MinServiceTypeSize)) {
        m_bValid = false;
        return;
    }
    m_serviceTypes.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        qint32 preference = 0;
        QString serviceType;
        if (!ZoVarnexReader::readInt(s, preference) || !ZoVarnexReader::readString(s, serviceType)) {
            m_bValid = false;
            return;
        }
        m_serviceTypes.append(ServiceTypeWithPreference(preference, serviceType));
    }
    if (!ZoVarnexReader::readStringList(s, m_lstFormFactors)) {
        m_bValid = false;
        return;
    }
    m_bValid = true;
}


void ZoServicePrivate::save(QDataStream &s)
{
    ZoVarnexEntryPrivate::save(s);
    if (s.byteOrder() == QDataStream::BigEndian && s.version() == QDataStream::Qt_5_2) {
        thread_local QByteArray block;
        block.resize(0);
        ZoVarnexFormat::RecordWriter w(block, s.version());
        w.string(m_strType);
        w.string(m_strName);
        w.string(m_strExec);
        w.string(m_strIcon);
        w.int8(m_bTerminal ? 1 : 0);
        w.string(m_strTerminalOptions);
        w.string(m_strWorkingDirectory);
        w.string(m_strComment);
        w.int8(m_bAllowAsDefault ? 1 : 0);
        // Ascending key order, as writeVariantMap writes it.
        w.int32(m_mapProps.size());
        for (auto it = m_mapProps.constBegin(); it != m_mapProps.constEnd(); ++it) {
            w.string(it.key());
            w.variant(it.value());
        }
        w.string(m_strLibrary);
        w.int8(qint8(m_DBUSStartusType));
        w.string(m_strDesktopEntryName);
        w.int8(qint8(m_initialPreference));
        w.stringList(m_lstKeywords);
        w.string(m_strGenName);
        w.stringList(categories);
        w.string(menuId);
        w.int32(m_actions.size());
        for (const ZoServiceAction &action : qAsConst(m_actions)) {
            w.string(action.name());
            w.string(action.text());
            w.string(action.icon());
            w.string(action.exec());
            w.variant(action.data());
            w.int8(action.noDisplay() ? 1 : 0);
        }
        w.int32(m_serviceTypes.size());
        for (const ServiceTypeWithPreference &st : qAsConst(m_serviceTypes)) {
            w.int32(st.preference);
            w.string(st.serviceType);
        }
        w.stringList(m_lstFormFactors);
        s.writeRawData(block.constData(), block.size());
        // A record of an unusual size should not keep its memory for the rest of the thread.
        if (block.capacity() > 64 * 1024) {
            block = QByteArray();
        }
        return;
    }
    s << m_strType << m_strName << m_strExec << m_strIcon << qint8(m_bTerminal ? 1 : 0) << m_strTerminalOptions
      << m_strWorkingDirectory << m_strComment << qint8(m_bAllowAsDefault ? 1 : 0);
    ZoServiceStream::writeVariantMap(s, m_mapProps);
    // The initial preference keeps only its low 8 bits; the per-type preferences keep 32.
    s << m_strLibrary << qint8(m_DBUSStartusType) << m_strDesktopEntryName << qint8(m_initialPreference)
      << m_lstKeywords << m_strGenName << categories << menuId;
    s << quint32(m_actions.size());
    for (const ZoServiceAction &action : qAsConst(m_actions)) {
        s << action;
    }
    s << quint32(m_serviceTypes.size());
    for (const ServiceTypeWithPreference &st : qAsConst(m_serviceTypes)) {
        s << qint32(st.preference) << st.serviceType;
    }
    s << m_lstFormFactors;
}

// ---------------------------------------------------------------------------------------------
// Entry operations

bool ZoServicePrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeBase || t == EntryTypeService;
}

ZoVarnexType ZoServicePrivate::varnexType() const
{
    return EntryTypeService;
}

bool ZoServicePrivate::isValid() const
{
    return m_bValid;
}

QString ZoServicePrivate::name() const
{
    return m_strName;
}

QString ZoServicePrivate::storageId() const
{
    return menuId.isEmpty() ? path : menuId;
}

QStringList ZoServicePrivate::serviceTypes() const
{
    QStringList names;
    names.reserve(m_serviceTypes.size());
    for (const ServiceTypeWithPreference &st : m_serviceTypes) {
        names.append(st.serviceType);
    }
    return names;
}

QVariant ZoServicePrivate::property(const QString &name) const
{
    return property(name, QMetaType::UnknownType);
}

QVariant ZoServicePrivate::property(const QString &name, QMetaType::Type t) const
{
    if (name == QLatin1String("Type")) {
        return QVariant(m_strType);
    } else if (name == QLatin1String("Name")) {
        return QVariant(m_strName);
    } else if (name == QLatin1String("Exec")) {
        return stringOrInvalid(m_strExec);
    } else if (name == QLatin1String("Icon")) {
        return stringOrInvalid(m_strIcon);
    } else if (name == QLatin1String("TerminalOptions")) {
        return stringOrInvalid(m_strTerminalOptions);
    } else if (name == QLatin1String("Path")) {
        return stringOrInvalid(m_strWorkingDirectory);
    } else if (name == QLatin1String("Comment")) {
        return stringOrInvalid(m_strComment);
    } else if (name == QLatin1String("GenericName")) {
        return stringOrInvalid(m_strGenName);
    } else if (name == QLatin1String("Library")) {
        return stringOrInvalid(m_strLibrary);
    } else if (name == QLatin1String("Terminal")) {
        return QVariant(bool(m_bTerminal));
    } else if (name == QLatin1String("ServiceTypes")) {
        return QVariant(serviceTypes());
    } else if (name == QLatin1String("AllowAsDefault")) {
        return QVariant(bool(m_bAllowAsDefault));
    } else if (name == QLatin1String("InitialPreference")) {
        return QVariant(m_initialPreference);
    } else if (name == QLatin1String("DesktopEntryPath")) {
        return QVariant(path);
    } else if (name == QLatin1String("DesktopEntryName")) {
        return QVariant(m_strDesktopEntryName);
    } else if (name == QLatin1String("Categories")) {
        return QVariant(categories);
    } else if (name == QLatin1String("Keywords")) {
        return QVariant(m_lstKeywords);
    } else if (name == QLatin1String("FormFactors")) {
        return QVariant(m_lstFormFactors);
    }

    QMetaType::Type type = t;
    if (type == QMetaType::UnknownType) {
        type = ZoServiceStream::definedPropertyType(name);
        if (type == QMetaType::UnknownType) {
            qCDebug(ZOSERVICE_SERVICES) << "Request for unknown property" << name;
            return QVariant();
        }
    }
    const auto it = m_mapProps.constFind(name);
    if (it == m_mapProps.constEnd() || !it.value().isValid()) {
        return QVariant();
    }
    return ZoServiceStream::convertStored(name, it.value(), type);
}

QStringList ZoServicePrivate::propertyNames() const
{
    QStringList names = m_mapProps.keys();
    names += fixedPropertyNames();
    return names;
}

// ---------------------------------------------------------------------------------------------
// ZoService

ZoService::ZoService(const QString &name, const QString &exec, const QString &icon)
    : ZoVarnexEntry(*new ZoServicePrivate(QString()))
{
    ZoServicePrivate *d = d_func();
    d->m_strType = ApplicationType;
    d->m_strName = name;
    d->m_strExec = exec;
    d->m_strIcon = icon;
    d->m_initialPreference = 10;
    d->m_DBUSStartusType = StartupNone;
    d->m_bAllowAsDefault = true;
    d->m_bTerminal = false;
    d->m_bValid = true;
}

ZoService::ZoService(const QString &fullpath)
    : ZoVarnexEntry(*new ZoServicePrivate(fullpath))
{
    const ZoDesktopFile config(fullpath);
    d_func()->init(&config, this);
}

ZoService::ZoService(const ZoDesktopFile *config, const QString &entryPath)
    : ZoVarnexEntry(*new ZoServicePrivate(entryPath.isEmpty() ? config->fileName() : entryPath))
{
    d_func()->init(config, this);
}

ZoService::ZoService(QDataStream &str, int offset)
    : ZoVarnexEntry(*new ZoServicePrivate(str, offset))
{
    ZoServicePrivate *d = d_func();
    if (d->m_actions.isEmpty()) {
        return;
    }
    // The actions answer service() with a copy, which lists them without pointing back.
    const ZoServicePtr serviceClone(new ZoService(*this));
    for (ZoServiceAction &action : d->m_actions) {
        action.attachService(serviceClone);
    }
}

ZoService::ZoService(const ZoService &other)
    : ZoVarnexEntry(*new ZoServicePrivate(*other.d_func()))
{
}

ZoService::~ZoService() = default;

struct ZoService::SharedData {
};

ZoService::ZoService(ZoServicePrivate *shared, SharedData)
    : ZoVarnexEntry(*shared)
{
    shared->ref.ref();
}

ZoServicePtr ZoService::lightCopy(const ZoServicePtr &service)
{
    if (!service) {
        return service;
    }
    auto *d = static_cast<ZoServicePrivate *>(service->d_ptr);
    // Data of a kind of its own (the separator placeholders) is never shared.
    if (!d || typeid(*d) != typeid(ZoServicePrivate)) {
        return ZoServicePtr(new ZoService(*service));
    }
    return ZoServicePtr(new ZoService(d, SharedData()));
}

ZoServicePrivate *ZoService::d_func()
{
    if (d_ptr && d_ptr->ref.loadAcquire() != 1) {
        auto *own = new ZoServicePrivate(*static_cast<const ZoServicePrivate *>(d_ptr));
        if (!d_ptr->ref.deref()) {
            delete d_ptr;
        }
        d_ptr = own;
    }
    return static_cast<ZoServicePrivate *>(d_ptr);
}

const ZoServicePrivate *ZoService::d_func() const
{
    return static_cast<const ZoServicePrivate *>(d_ptr);
}

// ---------------------------------------------------------------------------------------------
// Static lookups

namespace
{
ZoServiceFactory *currentServiceFactory()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return nullptr;
    }
    db->ensureCacheValid();
    return ZoVarnexAccess::serviceFactory(db);
}
}

ZoService::List ZoService::allServices()
{
    return ZoVarnexLookup::run([] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->allServices() : List();
    });
}

ZoService::Ptr ZoService::serviceByDesktopPath(const QString &path)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByDesktopPath(path) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByDesktopName(const QString &name)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByDesktopName(name) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByMenuId(const QString &menuId)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByMenuId(menuId) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByStorageId(const QString &storageId)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByStorageId(storageId) : Ptr();
    });
}

// ---------------------------------------------------------------------------------------------
// Stored fields

QString ZoService::type() const
{
    return d_func()->m_strType;
}

bool ZoService::isApplication() const
{
    return d_func()->m_strType == ApplicationType;
}

QString ZoService::icon() const
{
    return d_func()->m_strIcon;
}

QString ZoService::terminalOptions() const
{
    return d_func()->m_strTerminalOptions;
}

bool ZoService::terminal() const
{
    return d_func()->m_bTerminal;
}

QString ZoService::path() const
{
    return d_func()->m_strWorkingDirectory;
}

QString ZoService::workingDirectory() const
{
    return d_func()->m_strWorkingDirectory;
}

QString ZoService::comment() const
{
    return d_func()->m_strComment;
}

QString ZoService::genericName() const
{
    return d_func()->m_strGenName;
}

QString ZoService::library() const
{
    return d_func()->m_strLibrary;
}

QStringList ZoService::keywords() const
{
    return d_func()->m_lstKeywords;
}

QStringList ZoService::categories() const
{
    return d_func()->categories;
}

QStringList ZoService::formFactors() const
{
    return d_func()->m_lstFormFactors;
}

QString ZoService::menuId() const
{
    return d_func()->menuId;
}

QString ZoService::desktopEntryName() const
{
    return d_func()->m_strDesktopEntryName;
}

ZoService::DBusStartupType ZoService::dbusStartupType() const
{
    return d_func()->m_DBUSStartusType;
}

int ZoService::initialPreference() const
{
    return d_func()->m_initialPreference;
}

bool ZoService::allowAsDefault() const
{
    return d_func()->m_bAllowAsDefault;
}

QList<ZoServiceAction> ZoService::actions() const
{
    return d_func()->m_actions;
}

QStringList ZoService::serviceTypes() const
{
    return d_func()->serviceTypes();
}

QVariant ZoService::property(const QString &name, QMetaType::Type t) const
{
    return d_func()->property(name, t);
}

QVariant ZoService::property(const QString &name, QVariant::Type t) const
{
    return d_func()->property(name, QMetaType::Type(int(t)));
}

// ---------------------------------------------------------------------------------------------
// Setters

QVector<ServiceTypeWithPreference> &ZoService::_k_accessServiceTypes()
{
    return d_func()->m_serviceTypes;
}

void ZoService::setActions(const QList<ZoServiceAction> &actions)
{
    d_func()->m_actions = actions;
}

void ZoService::setMenuId(const QString &menuId)
{
    d_func()->menuId = menuId;
}

void ZoService::setTerminal(bool b)
{
    d_func()->m_bTerminal = b;
}

void ZoService::setTerminalOptions(const QString &options)
{
    d_func()->m_strTerminalOptions = options;
}

void ZoService::setExec(const QString &exec)
{
    if (exec.isEmpty()) {
        return;
    }
    ZoServicePrivate *d = d_func();
    d->m_strExec = exec;
    d->path.clear();
}

void ZoService::setWorkingDirectory(const QString &workingDir)
{
    if (workingDir.isEmpty()) {
        return;
    }
    ZoServicePrivate *d = d_func();
    d->m_strWorkingDirectory = workingDir;
    d->path.clear();
}
