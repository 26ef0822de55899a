#include "zoservice.h"
#include "zoservice_p.h"
#include "zoservicelogging_p.h"

#include "zoconfiggroup.h"
#include "zoconfiggroupreader_p.h"
#include "zodesktopfile.h"
#include "zoshell.h"

#include <cstring>
#include <QDir>
#include <QStandardPaths>

namespace
{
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

bool systemSettingsInstalled()
{
    static const bool found = !QStandardPaths::findExecutable(QStringLiteral("prefdesk5")).isEmpty();
    return found;
}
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

    details().m_strName = desktopGroup.readEntry(QLatin1String("Name"));
    if (details().m_strName.isEmpty()) {
        details().m_strName = fileBaseName(path);
    }

    m_strType = desktopGroup.readEntry(QLatin1String("Type"));
    // Nearly every service has one of the two types: those share one text.
    if (m_strType.isEmpty() || m_strType == ApplicationType) {
        m_strType = ApplicationType;
    } else if (m_strType == ServiceType) {
        m_strType = ServiceType;
    } else if (m_strType != ApplicationType && m_strType != ServiceType) {
        qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << path << "has Type=" << m_strType
                                      << "instead of \"Application\" or \"Service\"";
        m_bValid = false;
        return;
    }

    details().m_strExec = desktopGroup.readEntry(QLatin1String("Exec"));
    if (m_strType == ApplicationType && details().m_strExec.isEmpty()) {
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

    details().m_strIcon = desktopGroup.readEntry(QLatin1String("Icon"));
    m_bTerminal = desktopGroup.readBoolEntry(QLatin1String("Terminal"), false);
    details().m_strTerminalOptions = desktopGroup.readEntry(QLatin1String("TerminalOptions"));
    details().m_strWorkingDirectory = ZoShell::tildeExpand(desktopGroup.readPathEntry(QLatin1String("Path")));
    details().m_strComment = desktopGroup.readEntry(QLatin1String("Comment"));
    details().m_strGenName = desktopGroup.readEntry(QLatin1String("GenericName"));
    QString untranslatedGenericName = desktopGroup.readEntryUntranslated(QLatin1String("GenericName"));
    if (untranslatedGenericName == details().m_strGenName) {
        untranslatedGenericName = details().m_strGenName; // no translation for this language: one text for both
    }

    details().m_lstFormFactors = desktopGroup.readListEntry(QLatin1String("X-ZOX-FormFactors"));
    details().m_lstKeywords = desktopGroup.readXdgListEntry(QLatin1String("Keywords"));
    details().m_lstKeywords += desktopGroup.readListEntry(QLatin1String("X-ZOX-Keywords"));
    categories = desktopGroup.readXdgListEntry(QLatin1String("Categories"));

    details().m_strLibrary = desktopGroup.readEntry(QLatin1String("X-ZOX-Library"));
    if (!details().m_strLibrary.isEmpty() && m_strType == ApplicationType) {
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
    if (details().m_strExec.isEmpty() && serviceTypes().contains(QStringLiteral("ZoCModule"))) {
        const QString parentApp = desktopGroup.readEntry(QLatin1String("X-ZOX-ParentApp"));
        if (parentApp == QLatin1String("zoinfocenter")) {
            details().m_strExec = QStringLiteral("zoinfocenter ") + m_strDesktopEntryName;
        } else if (parentApp == QLatin1String("zocontrol")) {
            if (!desktopGroup.readEntry(QLatin1String("X-ZOX-System-Settings-Parent-Category")).isEmpty()
                && systemSettingsInstalled()) {
                details().m_strExec = QStringLiteral("prefdesk5 ") + m_strDesktopEntryName;
            } else {
                details().m_strExec = QStringLiteral("zocmshell5 ") + m_strDesktopEntryName;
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
            m_mapProps.insert(name, QVariant(desktopGroup.readListedEntryShared(key)));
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
            details().m_actions.append(ZoServiceAction(group, QString(), QString(), QString(), false, serviceClone));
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
            actionData.insert(ZoConfigGroupReader::keyText(key), QVariant(cg.readListedEntryShared(key)));
        });
        ZoServiceAction action(group, cg.readEntry(nameKey), cg.readEntry(iconKey), cg.readEntry(execKey),
                               cg.readBoolEntry(noDisplayKey, false), serviceClone);
        action.setData(QVariant(actionData));
        details().m_actions.append(action);
    }
    // The clone lists the actions too, but without pointing back at itself: each of its actions
    // holding the clone would keep the clone alive for ever. Services read from the cache have
    // the same shape.
    QList<ZoServiceAction> cloneActions = details().m_actions;
    for (ZoServiceAction &action : cloneActions) {
        action.attachService(ZoServicePtr());
    }
    serviceClone->setActions(cloneActions);
}
