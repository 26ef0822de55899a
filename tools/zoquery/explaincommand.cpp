// zoquery explain: why a file of a MIME type opens in the application it opens in.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zoapplicationtrader.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zomimeassociations.h"
#include "zomimetypefactory.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicetype.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace
{
// Rebuilds, from desktop files and association files, the reasons behind the offers that the cache
// already holds. The traders' answers and the stored offers are taken as given; the explainer
// replays the sources in the builder's order and looks for a step that yields the stored
// preference, climbing to parent types where the type itself does not account for it. Services
// that touch the type but are not offered are classified next, along with desktop files that the
// cache lacks. Text and JSON are filled side by side during one pass, and one of them is handed
// out at the end.
const char help[] =
    "Usage: zoquery [--json] explain MIMETYPE [ID]\n"
    "\n"
    "Why the applications for MIMETYPE come in the order they do: the canonical name, the\n"
    "parent types, every application in the order `zoquery mime` and `zoquery default` answer,\n"
    "each with its file, its preference and what gave it (the desktop file's InitialPreference,\n"
    "an association line and its file, inheritance from a parent type), whether it may be the\n"
    "default and whether this desktop hides it; then the applications left out and why, and\n"
    "why the default is the default. With ID: only that application, also when it is not\n"
    "offered. --json prints the same as one object.\n";

// Names with this prefix are used as they stand: they skip the MIME database lookup that
// canonicalises other names.
const QString SchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");
// Bounds the recursion of reasonFor() through parent types. At this depth the search gives up and
// the reason stays unknown.
constexpr int MaxInheritanceDepth = 32;

// What gave an application its place for a type.
struct Reason {
    // `kind` decides which of the fields below carry meaning: a desktop file fills file, key and
    // preference, an association line adds the group, and an inherited reason uses parent, level
    // and via.
    enum Kind { None, DesktopFile, Association, DefaultApplication, Inherited, Removed };
    Kind kind = None;
    QString file;
    QString group;
    QString key;
    // -1 stands for "not set", and json() then leaves the key out.
    int preference = -1;
    QString parent; // Inherited
    int level = 0;
    // A struct cannot hold a member of its own type, hence the pointer. It is null unless the
    // reason is inherited, and following it leads parent by parent to the original source.
    std::shared_ptr<Reason> via; // the reason for the parent type

    // These words are part of the JSON output, so changing one changes what scripts see. None has
    // no word of its own and comes out as "unknown".
    static QString kindName(Kind kind)
    {
        switch (kind) {
        case DesktopFile:
            return QStringLiteral("desktop-file");
        case Association:
            return QStringLiteral("association");
        case DefaultApplication:
            return QStringLiteral("default-application");
        case Inherited:
            return QStringLiteral("inherited");
        case Removed:
            return QStringLiteral("removed");
        case None:
            break;
        }
        return QStringLiteral("unknown");
    }

    // An inherited reason appends the text of its parent's reason, so the sentence grows by one
    // clause per step up the type tree. For example: "inherited from the parent type text/plain
    // (level 1), where it comes from its desktop file lists text/plain in MimeType
    // (InitialPreference 5)".
    QString text() const
    {
        switch (kind) {
        case DesktopFile:
            return QStringLiteral("its desktop file lists %1 in MimeType (InitialPreference %2)").arg(key).arg(preference);
        case Association:
        case DefaultApplication:
            // The arguments are passed in one arg() call, so a "%1" inside a group, key or file
            // name is not taken for a placeholder, as it could be in a chain of calls.
            return QStringLiteral("the \"%1\" line \"%2\" of %3").arg(group, key, file);
        case Inherited: {
            QString text = QStringLiteral("inherited from the parent type %1 (level %2)").arg(parent).arg(level);
            // A parent reason that could not be found is left out, as its text would advise a
            // rebuild in the middle of the sentence.
            if (via && via->kind != None) {
                text += QStringLiteral(", where it comes from ") + via->text();
            }
            return text;
        }
        case Removed:
            return QStringLiteral("the \"%1\" line \"%2\" of %3 removes it").arg(group, key, file);
        case None:
            break;
        }
        return QStringLiteral("nothing this tool can see: the cache may be out of date (run zobuildvarnex5)");
    }

    // Unset fields are omitted instead of being written empty, whereas "kind" and "text" are
    // present in each object. The `via` chain becomes nested objects.
    QJsonObject json() const
    {
        QJsonObject object;
        object.insert(QStringLiteral("kind"), kindName(kind));
        if (!file.isEmpty()) {
            object.insert(QStringLiteral("file"), file);
        }
        if (!group.isEmpty()) {
            object.insert(QStringLiteral("group"), group);
        }
        if (!key.isEmpty()) {
            object.insert(QStringLiteral("key"), key);
        }
        if (preference >= 0) {
            object.insert(QStringLiteral("preference"), preference);
        }
        if (kind == Inherited) {
            object.insert(QStringLiteral("parent"), parent);
            object.insert(QStringLiteral("level"), level);
            if (via) {
                object.insert(QStringLiteral("via"), via->json());
            }
        }
        object.insert(QStringLiteral("text"), text());
        return object;
    }
};

// One line of an association file, its services resolved as the builder resolves them.
struct AssociationLine {
    // Default lines are handled like Added ones except for the name of the reason; their higher
    // rank comes from the preference they are read with.
    enum Kind { Added, Removed, Default };
    Kind kind;
    QString file;
    QString group;
    QString key;
    // Each further known service on the line gets one less than the one before it; directOffer()
    // counts this down.
    int preference; // of the first known service
    QStringList storageIds; // an empty string where the line names no known service
};

// The outcome of the desktop file and the association lines for one service and one type.
struct DirectOffer {
    // `offered` and `removed` are not opposites: a service removed by one line and added again by
    // a later one has both set. Whoever asks for "removed in the end" must test that `offered` is
    // false too.
    bool offered = false;
    bool removed = false;
    int preference = -1;
    Reason madeBy;
    Reason removedBy;
};

// Explains one MIME type. The association lines are read once in the constructor, and stored
// offers are fetched per type when first needed, as the search for a reason may have to visit
// parent types as well.
class Explainer
{
public:
    // `mimeType` has to be the canonical name, or a scheme handler name as given, because it is
    // compared with resolved names without being resolved itself.
    explicit Explainer(const QString &mimeType)
        : m_name(mimeType)
    {
        readAssociationLines();
    }

    // The stored offers of a type, by service offset.
    const QHash<int, ZoServiceOffer> &offersOf(const QString &type)
    {
        // An empty result is cached like any other, so a type without offers is looked up in the
        // factories only once.
        auto it = m_offers.find(type);
        if (it != m_offers.end()) {
            return it.value();
        }
        QHash<int, ZoServiceOffer> byService;
        auto *mimeTypes = ZoQueryOutput::factoryOf<ZoMimeTypeFactory>(FactoryMimeType);
        auto *services = ZoQueryOutput::factoryOf<ZoServiceFactory>(FactoryService);
        if (mimeTypes && services) {
            const int entryOffset = mimeTypes->entryOffsetOf(type);
            // A type that the factory does not know gets -1 here without a further lookup, which
            // leads to an empty result the same way as a known type without offers.
            const int offersOffset = entryOffset > 0 ? mimeTypes->offersOffsetOf(type) : -1;
            if (offersOffset >= 0) {
                const QList<ZoServiceOffer> offers = services->offers(entryOffset, offersOffset);
                for (const ZoServiceOffer &offer : offers) {
                    // The first offer of a service wins; further ones for the same service are
                    // ignored.
                    if (offer.service() && !byService.contains(offer.service()->offset())) {
                        byService.insert(offer.service()->offset(), offer);
                    }
                }
            }
        }
        return m_offers.insert(type, byService).value();
    }

    // What the desktop file and the association lines do for `service` and `type`, in the order
    // the builder applies them.
    DirectOffer directOffer(const ZoServicePtr &service, const QString &type) const
    {
        DirectOffer state;
        // The first offer is taken whatever its preference; later ones replace it only when
        // strictly higher. After an offer of 5, one of 8 takes over both preference and reason,
        // and another 8 changes nothing, so the earliest source of the highest value is the one
        // named. After a removal the next offer counts as a first one again, even if it is lower.
        auto add = [&](int preference, const Reason &reason) {
            if (!state.offered) {
                state.offered = true;
                state.preference = preference;
                state.madeBy = reason;
            } else if (preference > state.preference) {
                state.preference = preference;
                state.madeBy = reason;
            }
        };
        // Only the MimeType list depends on the desktop. An association line can still offer a
        // service that the current desktop hides.
        if (service->showInCurrentDesktop()) {
            const QMimeDatabase db;
            const QStringList declared = service->serviceTypes();
            ZoService copy(*service);
            for (const ServiceTypeWithPreference &element : qAsConst(copy._k_accessServiceTypes())) {
                if (declaredAs(element.serviceType, type, declared)) {
                    Reason reason;
                    reason.kind = Reason::DesktopFile;
                    reason.file = entryFile(service);
                    reason.key = element.serviceType;
                    reason.preference = element.preference;
                    add(element.preference, reason);
                }
            }
        }
        const QString storageId = service->storageId();
        for (const AssociationLine &line : m_lines) {
            if (line.kind == AssociationLine::Removed) {
                // A removal is matched by the key as written, while added and default lines are
                // matched after resolving aliases. A removal written under an alias therefore has
                // no effect here; isConcerned() keeps the same distinction.
                if (line.key == type && line.storageIds.contains(storageId)) {
                    // This cancels what has been applied so far and nothing later, which is why
                    // the order of m_lines decides the outcome. `removed` stays set even if a
                    // later line offers the service again.
                    state.offered = false;
                    state.removed = true;
                    state.removedBy.kind = Reason::Removed;
                    state.removedBy.file = line.file;
                    state.removedBy.group = line.group;
                    state.removedBy.key = line.key;
                }
                continue;
            }
            if (resolve(line.key) != type) {
                continue;
            }
            int preference = line.preference;
            for (const QString &id : line.storageIds) {
                // An unknown service is skipped before the countdown, so it costs the ones behind
                // it nothing. With preference 60 and the ids a, (unknown), b, the service a gets
                // 60 and b gets 59.
                if (id.isEmpty()) {
                    continue;
                }
                if (id == storageId) {
                    Reason reason;
                    reason.kind = line.kind == AssociationLine::Default ? Reason::DefaultApplication : Reason::Association;
                    reason.file = line.file;
                    reason.group = line.group;
                    reason.key = line.key;
                    reason.preference = preference;
                    add(preference, reason);
                }
                // Counted down for each known service, not only for the one asked about, since the
                // rank depends on all that stand before it.
                --preference;
            }
        }
        return state;
    }

    // Why the service has the offer it has for `type` (or, when it has none, why not).
    Reason reasonFor(const ZoServicePtr &service, const QString &type, int depth)
    {
        // Compares the stored offer with the replayed one. Equal preferences at level 0 make the
        // direct source the reason; otherwise a parent type with the same preference is sought.
        // `depth` is 0 for the outermost call.
        const QHash<int, ZoServiceOffer> &offers = offersOf(type);
        const auto it = offers.constFind(service->offset());
        const DirectOffer direct = directOffer(service, type);
        // There is nothing to explain without a stored offer, so the answer is the line that
        // removed the service, if there is one, or a reason of kind None.
        if (it == offers.constEnd()) {
            return direct.removed ? direct.removedBy : Reason();
        }
        const int preference = it->preference();
        const int level = it->mimeTypeInheritanceLevel();
        if (level == 0 && direct.offered && direct.preference == preference) {
            return direct.madeBy;
        }
        // Two cases lead to the parents: an offer stored as inherited, and a direct one whose
        // stored preference is higher than its own sources give. With 1 from the desktop file and
        // 7 in the cache, the 7 has to come from a parent. A stored value below the direct one is
        // not explained by inheritance and ends as unknown.
        if ((level > 0 || (direct.offered && preference > direct.preference)) && depth < MaxInheritanceDepth) {
            // Inherited offers carry the best preference any parent gives.
            const QMimeDatabase db;
            const QStringList parents = db.mimeTypeForName(type).parentMimeTypes();
            for (const QString &parentName : parents) {
                const QString parent = db.mimeTypeForName(parentName).name();
                const QHash<int, ZoServiceOffer> &parentOffers = offersOf(parent);
                const auto found = parentOffers.constFind(service->offset());
                // The parent must hold the service with exactly the preference being explained. If
                // several parents do, the first in the database's order is named.
                if (found == parentOffers.constEnd() || found->preference() != preference) {
                    continue;
                }
                Reason reason;
                reason.kind = Reason::Inherited;
                reason.parent = parent;
                reason.level = level;
                reason.preference = preference;
                // The parent's offer may itself be inherited, so the same question is asked one
                // type further up. The preference passes up unchanged, because only a parent with
                // an equal value is followed.
                reason.via = std::make_shared<Reason>(reasonFor(service, parent, depth + 1));
                return reason;
            }
        }
        // No source gives the stored value, which happens when files have changed since the cache
        // was built. The text for this kind advises a rebuild.
        return Reason();
    }

    // Whether the service can reach the type at all: it declares it or an association line names it.
    bool isConcerned(const ZoServicePtr &service) const
    {
        // Broader on purpose of the caller's needs than directOffer(): it ignores the desktop and
        // the rule about listed ancestors, so that services turned away by either still reach the
        // left-out list with an explanation.
        if (declaresType(service, m_name)) {
            return true;
        }
        const QString storageId = service->storageId();
        for (const AssociationLine &line : m_lines) {
            const bool forType = line.kind == AssociationLine::Removed ? line.key == m_name : resolve(line.key) == m_name;
            if (forType && line.storageIds.contains(storageId)) {
                return true;
            }
        }
        return false;
    }

    // Aliases count: a desktop file that lists an old name of the type declares the type. `type`
    // itself must already be canonical.
    static bool declaresType(const ZoServicePtr &service, const QString &type)
    {
        const QStringList declared = service->serviceTypes();
        for (const QString &name : declared) {
            if (resolve(name) == type) {
                return true;
            }
        }
        return false;
    }

    // An unknown name resolves to an empty string. That matches no explained type, because the
    // command refuses an empty name before it makes an Explainer.
    static QString resolve(const QString &name)
    {
        if (name.startsWith(SchemeHandlerPrefix)) {
            return name;
        }
        return QMimeDatabase().mimeTypeForName(name).name();
    }

    static QString entryFile(const ZoServicePtr &service)
    {
        const QString path = service->entryPath();
        if (path.isEmpty() || QDir::isAbsolutePath(path)) {
            return path;
        }
        // A relative path is looked up in the application folders. If it is not found there, the
        // relative path is shown as it is, since it still identifies the entry.
        const QString located = ZoStandardPaths::locate(QStandardPaths::ApplicationsLocation, path);
        return located.isEmpty() ? path : located;
    }

private:
    // As the builder: an element names the type when it resolves to it, unless the service also
    // lists an ancestor of the type (then the type is reached by inheritance).
    static bool declaredAs(const QString &element, const QString &type, const QStringList &declared)
    {
        if (element.startsWith(SchemeHandlerPrefix)) {
            // Handlers have no aliases or parents to consider, so equality decides, unless the
            // name is registered as a service type.
            return element == type && !ZoServiceType::serviceType(element);
        }
        // The MimeType list can also name service types; those are not MIME types and give no
        // offer for one.
        if (ZoServiceType::serviceType(element)) {
            return false;
        }
        const QMimeDatabase db;
        const QMimeType mime = db.mimeTypeForName(element);
        if (!mime.isValid() || mime.name() != type) {
            return false;
        }
        for (const QString &other : declared) {
            // For a service that lists text/x-csrc and text/plain, text/x-csrc inherits text/plain
            // and is therefore refused here, while text/plain itself passes. Comparing the
            // resolved names keeps an alias of the same type from being taken for an ancestor.
            if (other != element && mime.inherits(other) && db.mimeTypeForName(other).name() != mime.name()) {
                return false;
            }
        }
        return true;
    }

    // A storage id as the builder resolves a listed one; empty when no service of the cache has it.
    QString resolveStorageId(const QString &id)
    {
        // Failed lookups are remembered too, as empty strings, so an uninstalled application named
        // in many lines is searched for once.
        const auto it = m_resolved.constFind(id);
        if (it != m_resolved.constEnd()) {
            return it.value();
        }
        QString storageId;
        const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
        // A file parsed on the spot (an absolute path outside the cache) is never offered.
        if (service && service->isValid() && service->offset() != 0) {
            storageId = service->storageId();
        }
        m_resolved.insert(id, storageId);
        return storageId;
    }

    // Appends one line per key, so the order of the calls becomes the order in which directOffer()
    // applies them. `preference` is meant for the first known service of each key.
    void readGroup(const ZoConfig &config, const QString &path, const QString &group, AssociationLine::Kind kind,
                   int preference)
    {
        const ZoConfigGroup lines(&config, group);
        const QStringList keys = lines.keyList();
        for (const QString &key : keys) {
            AssociationLine line{kind, path, group, key, preference, {}};
            const QStringList ids = lines.readXdgListEntry(key);
            for (const QString &id : ids) {
                // An unknown id is kept as an empty string, and directOffer() skips it without
                // lowering the preference.
                line.storageIds.append(resolveStorageId(id));
            }
            m_lines.append(line);
        }
    }

    // In the order the builder applies them: the least important file first; within a generic
    // file the added, then the removed associations, then the defaults.
    void readAssociationLines()
    {
        const QStringList files = ZoMimeAssociations::files();
        // Index 0 is the most important file, so the walk runs backwards and lets that file's
        // removals act on what all the others added. The index is also passed to basePreference(),
        // hence a loop over numbers.
        for (int i = files.size() - 1; i >= 0; --i) {
            const QString &path = files.at(i);
            const int base = ZoMimeAssociations::basePreference(i, files.size());
            const ZoConfig config(path, ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
            // From a desktop-specific file only the default applications are taken; its other
            // groups are not read.
            if (!ZoMimeAssociations::isDesktopSpecific(path)) {
                readGroup(config, path, QStringLiteral("Added Associations"), AssociationLine::Added, base);
                readGroup(config, path, QStringLiteral("Removed Associations"), AssociationLine::Removed, base);
                readGroup(config, path, QStringLiteral("Added ZOX Service Associations"), AssociationLine::Added, base);
                readGroup(config, path, QStringLiteral("Removed ZOX Service Associations"), AssociationLine::Removed, base);
            }
            // The bonus is added to the base of the same file, so the preference depends both on
            // the file's place and on the group.
            readGroup(config, path, QStringLiteral("Default Applications"), AssociationLine::Default,
                      base + ZoMimeAssociations::defaultApplicationBonus());
        }
    }

    QString m_name;
    // Kept in order of application. Sorting or grouping this list would change which removal
    // cancels which offer.
    QList<AssociationLine> m_lines;
    // Listed id to the storage id in the cache, with an empty value for ids that no cached service
    // has.
    QHash<QString, QString> m_resolved;
    // The outer key is the type name, the inner one the service's offset in the cache, which
    // identifies a cached service.
    QHash<QString, QHash<int, ZoServiceOffer>> m_offers;
};

// The keys by which the current desktop or the menus hide the service.
QStringList hidingKeys(const ZoServicePtr &service)
{
    QStringList keys;
    // The desktop keys are reported only when they really hide the service here, whereas NoDisplay
    // is reported in any case. A service shown in this desktop can thus return NoDisplay alone,
    // which the command prints as "not in menus".
    if (!service->showInCurrentDesktop()) {
        for (const char *key : {"OnlyShowIn", "NotShowIn"}) {
            const QString value = service->property(QLatin1String(key), QMetaType::QString).toString();
            if (!value.isEmpty()) {
                keys.append(QLatin1String(key) + QLatin1Char('=') + value);
            }
        }
    }
    if (service->property(QStringLiteral("NoDisplay"), QMetaType::Bool).toBool()) {
        keys.append(QStringLiteral("NoDisplay=true"));
    }
    return keys;
}

// `kind` is the fixed word for JSON readers, `why` the sentence for people. One list of these
// holds both cached services and files that never made it into the cache.
struct LeftOut {
    QString storageId;
    QString file;
    QString kind;
    QString why;
};

// Desktop files that declare the type but that the cache does not hold, and why the parse
// dropped them.
QList<LeftOut> droppedFiles(const QString &type)
{
    // Walks the application folders in order of precedence and parses each winning file on its
    // own, as the cache has nothing to say about a file it does not hold.
    QList<LeftOut> result;
    QSet<QString> seenIds;
    const QStringList dirs = ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    for (const QString &dir : dirs) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = QDir(dir).relativeFilePath(path);
            // The id is the path below the folder with slashes turned into dashes:
            // "office/writer.desktop" becomes "office-writer.desktop".
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // The first directory holding an id wins; later ones are shadowed, not dropped.
            if (seenIds.contains(id)) {
                continue;
            }
            // Recorded before the MimeType test, so a file that does not declare the type still
            // shadows a later one of the same id that does.
            seenIds.insert(id);
            const ZoDesktopFile file(path);
            const QStringList declared = file.desktopGroup().readXdgListEntry("MimeType");
            bool declares = false;
            for (const QString &name : declared) {
                declares = declares || Explainer::resolve(name) == type;
            }
            if (!declares) {
                continue;
            }
            const ZoServicePtr cached = ZoService::serviceByStorageId(id);
            // A non-zero offset means that the cache holds the service, so it was not dropped. An
            // offset of 0 marks one parsed on the spot, and the search for a reason goes on.
            if (cached && cached->offset() != 0) {
                continue;
            }
            const ZoServicePtr parsed(new ZoService(path));
            const QString tryExec = file.desktopGroup().readEntry("TryExec", QString());
            const bool hidden = file.desktopGroup().readEntry("Hidden", false);
            LeftOut entry{id, path, QString(), QString()};
            // The causes are tested from the most specific to the vaguest. A hidden file or one
            // without its program may also fail isValid(), and would be reported merely as
            // rejected if that test came first.
            if (hidden) {
                entry.kind = QStringLiteral("hidden");
                entry.why = QStringLiteral("Hidden=true: the file deletes the application");
            } else if (!tryExec.isEmpty() && !file.tryExec()) {
                entry.kind = QStringLiteral("tryexec-missing");
                entry.why = QStringLiteral("its TryExec program \"%1\" is not installed").arg(tryExec);
            } else if (!parsed->isValid()) {
                entry.kind = QStringLiteral("rejected");
                entry.why = QStringLiteral("the file is rejected (zoquery validate tells why)");
            } else {
                // Nothing in the file speaks against it, so the remaining explanation is a cache
                // older than the file.
                entry.kind = QStringLiteral("not-in-cache");
                entry.why = QStringLiteral("not in the cache yet: it may be out of date (run zobuildvarnex5)");
            }
            result.append(entry);
        }
    }
    return result;
}

QString serviceLabel(const ZoServicePtr &service)
{
    return service->name().isEmpty() ? service->storageId()
                                      : QStringLiteral("%1 (%2)").arg(service->storageId(), service->name());
}
}

int zoqueryExplain(const QStringList &args, bool json, QByteArray &out)
{
    QStringList positional;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            out += help;
            return 0;
        } else if (arg == QLatin1String("--json")) {
            json = true;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "zoquery: explain: unknown option \"%s\"\n\n%s", qPrintable(arg), help);
            return 2;
        } else {
            positional.append(arg);
        }
    }
    if (positional.isEmpty() || positional.size() > 2) {
        std::fprintf(stderr, "zoquery: explain takes a MIME type and optionally an id\n\n%s", help);
        return 2;
    }
    const QString given = positional.at(0);
    const QMimeDatabase db;
    const QMimeType mime = db.mimeTypeForName(given);
    // A known type is replaced by its canonical name, a scheme handler is kept as typed, and
    // anything else gives an empty name and ends the run. All later comparisons rely on this form.
    const QString name = mime.isValid() ? mime.name() : (given.startsWith(SchemeHandlerPrefix) ? given : QString());
    if (name.isEmpty()) {
        return ZoQueryOutput::fail(QStringLiteral("unknown MIME type \"%1\"").arg(ZoQueryOutput::shortened(given)));
    }

    QString onlyId;
    if (positional.size() == 2) {
        // An id the cache does not hold may still name a file the build dropped.
        const ZoServicePtr service = ZoService::serviceByStorageId(positional.at(1));
        // Cached services are reduced to their storage id so that the filters below can compare
        // strings. Any other word is kept as typed and can still match a file from droppedFiles().
        onlyId = service && service->isValid() && service->offset() != 0 ? service->storageId() : positional.at(1);
    }

    // The answers the explanation must agree with.
    const QList<ZoServicePtr> applications = ZoApplicationTrader::queryByMimeType(given);
    const QList<ZoServicePtr> shown = ZoMimeTypeTrader::self()->query(given, QStringLiteral("Application"), QString());
    const ZoServicePtr preferred = ZoApplicationTrader::preferredService(given);
    // Positions start at 1, which leaves 0 free to mean "not in the answer of `zoquery mime`" in
    // the JSON output.
    QHash<QString, int> shownRank;
    for (int i = 0; i < shown.size(); ++i) {
        shownRank.insert(shown.at(i)->storageId(), i + 1);
    }

    Explainer explainer(name);
    QJsonObject root;
    QString text;
    QTextStream stream(&text);

    root.insert(QStringLiteral("mimeType"), name);
    root.insert(QStringLiteral("given"), given);
    stream << "MIME type: " << name;
    if (given != name) {
        stream << " (given as the alias " << given << ")";
    }
    stream << "\n";

    // Parents, breadth first, with the level their offers are inherited at.
    QJsonArray parentsJson;
    QStringList parentTexts;
    {
        // `seen` starts with the type itself, so neither a cycle nor a type reachable by two ways
        // is queued twice.
        QSet<QString> seen{name};
        QList<QPair<QString, int>> queue{{name, 0}};
        // The queue grows while it is walked, so the size must be read on each turn. Types are
        // taken level by level, and one that is a parent at level 1 and again at level 2 is listed
        // with level 1.
        for (int i = 0; i < queue.size(); ++i) {
            const QStringList parents = db.mimeTypeForName(queue.at(i).first).parentMimeTypes();
            for (const QString &parentName : parents) {
                const QString parent = db.mimeTypeForName(parentName).name();
                if (parent.isEmpty() || seen.contains(parent)) {
                    continue;
                }
                seen.insert(parent);
                queue.append({parent, queue.at(i).second + 1});
                parentsJson.append(QJsonObject{{QStringLiteral("name"), parent}, {QStringLiteral("level"), queue.at(i).second + 1}});
                parentTexts.append(QStringLiteral("%1 (level %2)").arg(parent).arg(queue.at(i).second + 1));
            }
        }
    }
    root.insert(QStringLiteral("parents"), parentsJson);
    stream << "parents: " << (parentTexts.isEmpty() ? QStringLiteral("none") : parentTexts.join(QStringLiteral(", "))) << "\n";

    // The applications in the traders' order.
    const QHash<int, ZoServiceOffer> &offers = explainer.offersOf(name);
    QJsonArray appsJson;
    QSet<QString> listed;
    // Filled for all applications, including those an ID filter keeps out of the output, because
    // the sentence about the default needs the reason of the preferred one.
    QHash<QString, Reason> reasons;
    stream << "\napplications, best first:\n";
    int position = 0;
    for (const ZoServicePtr &service : applications) {
        // Counted before the ID filter, so a single application printed on its own still shows its
        // place in the whole order.
        ++position;
        const QString storageId = service->storageId();
        listed.insert(storageId);
        const Reason reason = explainer.reasonFor(service, name, 0);
        reasons.insert(storageId, reason);
        if (!onlyId.isEmpty() && storageId != onlyId) {
            continue;
        }
        // value() gives a default-made offer if the cache stores none for this service. The tests
        // of offer.service() below tell the two apart and fall back to the service's own flag, -1
        // and level 0.
        const ZoServiceOffer offer = offers.value(service->offset());
        const bool allowed = offer.service() ? offer.allowAsDefault() : service->allowAsDefault();
        const QStringList hiding = hidingKeys(service);
        const bool shownHere = service->showInCurrentDesktop();

        QJsonObject app;
        app.insert(QStringLiteral("position"), position);
        app.insert(QStringLiteral("storageId"), storageId);
        app.insert(QStringLiteral("name"), service->name());
        app.insert(QStringLiteral("file"), Explainer::entryFile(service));
        app.insert(QStringLiteral("preference"), offer.service() ? offer.preference() : -1);
        app.insert(QStringLiteral("inheritanceLevel"), offer.service() ? offer.mimeTypeInheritanceLevel() : 0);
        app.insert(QStringLiteral("allowAsDefault"), allowed);
        app.insert(QStringLiteral("shownInCurrentDesktop"), shownHere);
        app.insert(QStringLiteral("hiddenBy"), QJsonArray::fromStringList(hiding));
        app.insert(QStringLiteral("mimePosition"), shownRank.value(storageId, 0));
        app.insert(QStringLiteral("default"), preferred && preferred->storageId() == storageId);
        app.insert(QStringLiteral("reason"), reason.json());
        appsJson.append(app);

        stream << "  " << position << ". " << serviceLabel(service) << "\n";
        stream << "     file: " << Explainer::entryFile(service) << "\n";
        stream << "     preference " << (offer.service() ? offer.preference() : -1) << ": " << reason.text() << "\n";
        stream << "     may be the default: " << (allowed ? "yes" : "no (AllowDefault=false)") << "\n";
        if (shownHere) {
            stream << "     shown in this desktop" << (hiding.isEmpty() ? QString() : QStringLiteral(", not in menus (") + hiding.join(QStringLiteral(", ")) + QLatin1Char(')'))
                   << "\n";
        } else {
            stream << "     hidden in this desktop (" << hiding.join(QStringLiteral(", "))
                   << "): `zoquery mime` leaves it out, `zoquery default` does not\n";
        }
    }
    if (applications.isEmpty()) {
        stream << "  none\n";
    } else if (!onlyId.isEmpty() && !listed.contains(onlyId)) {
        stream << "  " << onlyId << " is not among them\n";
    }
    root.insert(QStringLiteral("applications"), appsJson);

    // Those left out.
    QList<LeftOut> leftOut;
    const QList<ZoServicePtr> all = ZoService::allServices();
    for (const ZoServicePtr &service : all) {
        // Three filters: other kinds of service, applications already explained above, and those
        // without any connection to the type, which would otherwise fill the list with the whole
        // cache.
        if (!service->isApplication() || listed.contains(service->storageId()) || !explainer.isConcerned(service)) {
            continue;
        }
        const DirectOffer direct = explainer.directOffer(service, name);
        LeftOut entry{service->storageId(), Explainer::entryFile(service), QString(), QString()};
        // Both flags are needed, as a removal may have been undone by a later line.
        if (direct.removed && !direct.offered) {
            entry.kind = QStringLiteral("removed");
            entry.why = direct.removedBy.text();
        } else if (!service->showInCurrentDesktop()) {
            // Tested before the parent rule: for a service hidden in this desktop directOffer()
            // ignores the MimeType list, so the next branch would blame a listed parent type that
            // may not exist.
            entry.kind = QStringLiteral("not-in-this-desktop");
            entry.why = QStringLiteral("not allowed in this desktop (%1)").arg(hidingKeys(service).join(QStringLiteral(", ")));
        } else if (Explainer::declaresType(service, name) && !direct.offered) {
            // The service declares the type and is shown here, yet has no direct offer, which
            // leaves the rule in declaredAs() that a listed ancestor takes over.
            entry.kind = QStringLiteral("through-parent");
            entry.why = QStringLiteral("it also lists a parent of the type and reaches it only through that parent");
        } else {
            entry.kind = QStringLiteral("unknown");
            entry.why = QStringLiteral("the cache may be out of date (run zobuildvarnex5)");
        }
        leftOut.append(entry);
    }
    // These files have no cached service, so the loop over all services could not have met them.
    leftOut += droppedFiles(name);

    QJsonArray leftJson;
    bool headerWritten = false;
    for (const LeftOut &entry : qAsConst(leftOut)) {
        if (!onlyId.isEmpty() && entry.storageId != onlyId) {
            continue;
        }
        leftJson.append(QJsonObject{{QStringLiteral("storageId"), entry.storageId},
                                    {QStringLiteral("file"), entry.file},
                                    {QStringLiteral("kind"), entry.kind},
                                    {QStringLiteral("text"), entry.why}});
        // The heading waits for the first entry that passes the ID filter, so an empty section is
        // not printed.
        if (!headerWritten) {
            stream << "\nleft out:\n";
            headerWritten = true;
        }
        stream << "  " << entry.storageId << ": " << entry.why << "\n";
    }
    root.insert(QStringLiteral("leftOut"), leftJson);

    // The requested id is in neither list. Either it is no service of the cache, which is an
    // error, or it is one without any connection to the type, which is a valid answer.
    if (!onlyId.isEmpty() && !listed.contains(onlyId) && leftJson.isEmpty()) {
        const ZoServicePtr service = ZoService::serviceByStorageId(onlyId);
        if (!service || !service->isValid() || service->offset() == 0) {
            // Up to here the results exist only in `text` and `root`, so leaving now adds no
            // half-finished explanation to `out`.
            return ZoQueryOutput::fail(QStringLiteral("no service \"%1\"").arg(ZoQueryOutput::shortened(onlyId)));
        }
        const QString why = QStringLiteral("not offered: it does not list %1 in MimeType and no association line names it").arg(name);
        root.insert(QStringLiteral("notOffered"), why);
        stream << "\n" << onlyId << ": " << why << "\n";
    }

    // Why the default is the default.
    QString defaultWhy;
    if (preferred) {
        // If the preferred service is not among the listed applications, this yields a reason of
        // kind None, whose text advises a rebuild.
        const Reason reason = reasons.value(preferred->storageId());
        defaultWhy = QStringLiteral("%1 is the default: it comes first (preference %2: %3)")
                         .arg(preferred->storageId())
                         .arg(offers.value(preferred->offset()).preference())
                         .arg(reason.text());
        if (reason.kind == Reason::Inherited) {
            defaultWhy += QStringLiteral("; it comes through the parent type ") + reason.parent;
        }
        if (!preferred->allowAsDefault()) {
            defaultWhy += QStringLiteral(" (it sets AllowDefault=false, which only `zoquery mime` users weigh)");
        }
        root.insert(QStringLiteral("default"), QJsonObject{{QStringLiteral("storageId"), preferred->storageId()},
                                                           {QStringLiteral("text"), defaultWhy}});
    } else {
        defaultWhy = QStringLiteral("no default: no application handles %1").arg(name);
        // An explicit null keeps the key in the object, so a reader can tell "no default" from an
        // output without this information.
        root.insert(QStringLiteral("default"), QJsonValue());
    }
    stream << "\n" << defaultWhy << "\n";
    stream.flush();

    // Having no application for a known type is an answer, not a failure, so the status is 0 then
    // as well.
    out += json ? ZoQueryOutput::json(root) : text.toUtf8();
    return 0;
}
