#ifndef ZOSERVICE_H
#define ZOSERVICE_H

#include "zoservice_export.h"
#include "zopluginname.h"
#include "zoserviceaction.h"
#include "zovarnexentry.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class QDataStream;
class ZoDesktopFile;
class ZoServicePrivate;

// One service type or MIME type a service declares, with the preference it declares it with.
struct ServiceTypeWithPreference {
    ServiceTypeWithPreference() = default;
    ServiceTypeWithPreference(int pref, const QString &name)
        : preference(pref)
        , serviceType(name)
    {
    }
    bool operator==(const ServiceTypeWithPreference &other) const
    {
        return preference == other.preference && serviceType == other.serviceType;
    }
    bool operator!=(const ServiceTypeWithPreference &other) const { return !(*this == other); }

    int preference = 0;
    QString serviceType;
};
Q_DECLARE_TYPEINFO(ServiceTypeWithPreference, Q_MOVABLE_TYPE);

/*
 * One application, plugin or other component, described by one desktop-entry file. Made by the
 * builder from a file, by a client from a path or an open desktop file, or by the service
 * factory from its cache record; all three give the same data. Shared through ZoServicePtr;
 * after construction only the setters below change it.
 *
 * A file that cannot be a service (hidden, its TryExec program missing, a wrong Type, no Exec,
 * in the wrong directory) gives an object whose isValid() is false; the getters then answer
 * with what was read before the parse stopped.
 */
class ZOSERVICE_EXPORT ZoService : public ZoVarnexEntry
{
public:
    using Ptr = ZoServicePtr;
    using List = QList<ZoServicePtr>;

    enum DBusStartupType {
        StartupNone = 0,
        StartupUnique = 1,
        StartupMulti = 2,
    };

    // An application made in code: type "Application", initial preference 10, no entry path.
    ZoService(const QString &name, const QString &exec, const QString &icon);
    // Parses the desktop file at `fullpath`, which becomes the entry path.
    explicit ZoService(const QString &fullpath);
    // Parses an open desktop file; the entry path is `entryPath`, or the file's name when empty.
    explicit ZoService(const ZoDesktopFile *config, const QString &entryPath = QString());
    // Reads the record stored at `offset`; `str` stands behind the entry's type code. On damaged
    // data the stream's status is no longer Ok (the factory then drops the object).
    ZoService(QDataStream &str, int offset);
    // A deep copy of all data.
    ZoService(const ZoService &other);
    ~ZoService() override;

    // A copy that shares this service's data until either of them is changed: as independent as
    // a deep copy, at the cost of one small allocation. Null for a null service.
    static Ptr lightCopy(const Ptr &service);

    // ---- Lookups in the calling thread's cache; null (empty) when not found.
    static List allServices();
    static Ptr serviceByDesktopPath(const QString &path);
    static Ptr serviceByDesktopName(const QString &name);
    static Ptr serviceByMenuId(const QString &menuId);
    // By menu id, entry path, absolute file path (parsed on the spot) or desktop name, in that order.
    static Ptr serviceByStorageId(const QString &storageId);

    // ---- Stored fields
    // "Application" or "Service".
    QString type() const;
    bool isApplication() const;
    QString icon() const;
    QString terminalOptions() const;
    bool terminal() const;
    // Both give the working directory (Path key, "~" expanded).
    QString path() const;
    QString workingDirectory() const;
    QString comment() const;
    QString genericName() const;
    QString library() const;
    QStringList keywords() const;
    QStringList categories() const;
    QStringList formFactors() const;
    QString menuId() const;
    QString desktopEntryName() const;
    DBusStartupType dbusStartupType() const;
    int initialPreference() const;
    bool allowAsDefault() const;
    QList<ZoServiceAction> actions() const;
    // The declared service types and MIME types, in declaration order.
    QStringList serviceTypes() const;

    // ---- Properties
    using ZoVarnexEntry::property;
    // A fixed name is answered from its field; any other name from the other keys of the
    // desktop group, converted to `t` (with QMetaType::UnknownType: to the type the installed
    // service types define for it). Invalid when there is no such key or no known type.
    QVariant property(const QString &name, QMetaType::Type t) const;
    QVariant property(const QString &name, QVariant::Type t) const;

    // ---- Accessors with rules of their own
    // The command line; warns when an application has none.
    QString exec() const;
    // Whether the command line takes several files or URLs (%F, %U, %N, %D).
    bool allowMultipleFiles() const;
    bool substituteUid() const;
    // X-ZOX-Username, else ADMIN_ACCOUNT, else "root".
    QString username() const;
    QString untranslatedGenericName() const;
    QString parentApp() const;
    QString pluginKeyword() const;
    // X-DocPath, else DocPath; null when neither is set.
    QString docPath() const;
    // The base name of the service named by X-ZOX-AliasFor; empty when not set.
    QString aliasFor() const;
    bool runOnDiscreteGpu() const;
    // The declared names that the MIME database knows, as declared.
    QStringList mimeTypes() const;
    // The schemes of the x-scheme-handler/ types, then X-ZOX-Protocols not already listed.
    QStringList supportedProtocols() const;
    bool hasServiceType(const QString &serviceType) const;
    // Aliases are resolved; false for a MIME type the database does not know.
    bool hasMimeType(const QString &mimeType) const;
    // OnlyShowIn / NotShowIn against XDG_CURRENT_DESKTOP ("ZOX" when unset).
    bool showInCurrentDesktop() const;
    // X-ZOX-OnlyShowOnQtPlatforms / X-ZOX-NotShowOnQtPlatforms against the application's
    // platform; true without application object or platform name.
    bool showOnCurrentPlatform() const;
    // NoDisplay, the two checks above, then the control-module authorization.
    bool noDisplay() const;
    // Where the user's own copy of this service's desktop file is to be written.
    QString locateLocal() const;
    // A free desktop-file path in the user's applications directory for a new application named
    // after `suggestedName`; the chosen file name goes to `menuId` when given. `showInMenu` has
    // no effect.
    static QString newServicePath(bool showInMenu, const QString &suggestedName, QString *menuId = nullptr,
                                  const QStringList *reservedMenuIds = nullptr);
    // The plugin library, or an error-marked name saying why there is none.
    operator ZoPluginName() const;

    // ---- For the builder and the menu engine
    QVector<ServiceTypeWithPreference> &_k_accessServiceTypes();
    void setActions(const QList<ZoServiceAction> &actions);
    void setMenuId(const QString &menuId);
    void setTerminal(bool b);
    void setTerminalOptions(const QString &options);
    // Ignored when empty; otherwise also clears the entry path (the service no longer matches
    // its file).
    void setExec(const QString &exec);
    void setWorkingDirectory(const QString &workingDir);

private:
    friend class ZoServicePrivate;
    struct SharedData;
    ZoService(ZoServicePrivate *shared, SharedData);
    // The writable data: detaches first when the data is shared with a light copy.
    ZoServicePrivate *d_func();
    const ZoServicePrivate *d_func() const;
    ZoService &operator=(const ZoService &) = delete;
};

#endif
