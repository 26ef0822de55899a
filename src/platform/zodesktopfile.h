#ifndef ZODESKTOPFILE_H
#define ZODESKTOPFILE_H

#include "zoconfig.h"
#include "zoconfiggroup.h"

/*
 * A desktop-entry file (the freedesktop.org desktop entry format): the "Desktop Entry"
 * group, "Desktop Action NAME" groups, localized keys. Read once on construction; a
 * malformed line or invalid UTF-8 gives a warning and the rest of the file is read.
 * Changes are written back into the same file by sync() or the destructor.
 */
class ZOSERVICE_EXPORT ZoDesktopFile : public ZoConfig
{
public:
    // The file at that path (relative paths are taken from the current directory).
    // locationType(): ApplicationsLocation when the file lies under an "applications"
    // directory of the data directories, GenericDataLocation when under another data
    // directory, else ApplicationsLocation.
    explicit ZoDesktopFile(const QString &fileName);
    // The first file of that relative path in the location's directories (QStandardPaths::locate);
    // when there is none, the path in the writable location, where a new file would be written.
    // locationType() is the given location.
    ZoDesktopFile(QStandardPaths::StandardLocation location, const QString &relativePath);
    ~ZoDesktopFile() override;

    // True when the name ends in ".desktop".
    static bool isDesktopFile(const QString &path);
    // Where the user's own copy of a desktop file goes: the writable data (or configuration)
    // location followed by the path relative to the data (or configuration) directory holding
    // it; a relative path is taken relative to the data directories. A path under none of them
    // is returned unchanged.
    static QString locateLocal(const QString &path);

    QString fileName() const;

    ZoConfigGroup desktopGroup() const;
    // The "Desktop Action NAME" group.
    ZoConfigGroup actionGroup(const QString &action);
    const ZoConfigGroup actionGroup(const QString &action) const;
    bool hasActionGroup(const QString &action) const;
    // The action names of the "Actions" key, in order.
    QStringList readActions() const;

    // Values of the desktop group: Name, Comment and GenericName for the current language;
    // Path as a path entry.
    QString readName() const;
    QString readComment() const;
    QString readGenericName() const;
    QString readIcon() const;
    QString readPath() const;
    QString readType() const;
    QString readUrl() const;
    QString readDevice() const;
    // Whether the "TryExec" program exists: an absolute path must be an executable file,
    // a bare name is searched on PATH. True when there is no TryExec key.
    bool tryExec() const;
    // True when NoDisplay or Hidden is true, or OnlyShowIn / NotShowIn exclude every current
    // desktop (XDG_CURRENT_DESKTOP split at ":", "ZOX" when unset).
    bool noDisplay() const;
    bool hasApplicationType() const;
    bool hasLinkType() const;

    // While one of these lives on a thread, tryExec() on that thread finds a bare program name
    // in listings of the PATH directories, each read once, instead of probing every directory
    // for every file (a cache build checks thousands of TryExec keys). A program found is
    // still checked on disk each time; one installed while the scope lives is not seen until
    // the next scope. Scopes nest; the listings go with the outermost one.
    class ZOSERVICE_EXPORT ProgramSearchScope
    {
    public:
        ProgramSearchScope();
        ~ProgramSearchScope();

    private:
        Q_DISABLE_COPY(ProgramSearchScope)
    };

    // A copy of this file's contents (comments included, pending changes applied) bound to
    // the new path, written there when it is synced or destroyed. The caller owns it.
    ZoDesktopFile *copyTo(const QString &file) const;

private:
    Q_DISABLE_COPY(ZoDesktopFile)
};

#endif
