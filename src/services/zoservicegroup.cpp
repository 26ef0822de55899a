/*
 * Builds, loads, lists and saves the groups of the application menu tree. A group comes from a
 * directory file, a cache record or code. A record holds just the paths of its children:
 * loadChildren() resolves them for a deep group, while a shallow one fetches a deep copy of itself
 * when listed. entries() sorts the children by locale keys and arranges them by the layout in
 * sortOrder; groupEntries() and serviceEntries() then pick one kind from its result. save() writes
 * the fields in the order in which load() reads them back, so the two must change together.
 */
#include "zoservicegroup.h"
#include "zoservicegroup_p.h"
#include "zoservice_p.h"

#include "zodesktopfile.h"
#include "zoservicefactory.h"
#include "zoservicegroupfactory_p.h"
#include "zoservicelogging_p.h"
#include "zoserviceseparator.h"
#include "zostandardpaths_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QDir>
#include <QSet>
#include <QStandardPaths>
#include <QtEndian>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace
{
// The root's own path. entries() leaves it out when it joins paths, so a top-level group is
// "Games/" and not "/Games/".
const QString RootPath = QStringLiteral("/");
const QString ParentGroupPrefix = QStringLiteral("#parent#");
const QString DirectorySuffix = QStringLiteral(".directory");
const QString DefaultIcon = QStringLiteral("folder");
// Layout items as entries() acts on them: a separator, the submenus, the services, both kinds
// merged in key order, and options for submenus. An item starting with "/" names one submenu, and
// one without ":" or "/" is a service's menu id.
const QLatin1String SeparatorToken(":S");
const QLatin1String MenusToken(":M");
const QLatin1String FilesToken(":F");
const QLatin1String AllToken(":A");
const QLatin1String OptionsToken(":O");
// Without a layout of its own a group lists submenus, then applications, and inlines nothing
// bigger than four entries, with a header.
const QStringList DefaultLayout = {QStringLiteral(":M"), QStringLiteral(":F"), QStringLiteral(":OIH IL[4]")};
// The answer of inlineValue() for a group without private part; the same number stands in
// DefaultLayout as IL[4].
constexpr int DefaultInlineValue = 4;
// Generous bound for a name before its transformed key is computed: strxfrm output grows with
// the input, and a damaged cache can hold a caption of any length.
constexpr int MaxSortKeyInput = 1 << 20;

// Sort keys compare as unsigned bytes over the shorter length, the shorter key first.
struct KeyLess {
    // For "ab" and "abc" the two common bytes are equal, so the sizes 2 and 3 decide and "ab"
    // comes first. An empty key has no common bytes, skips memcmp and precedes any longer key.
    bool operator()(const QByteArray &a, const QByteArray &b) const
    {
        const int common = qMin(a.size(), b.size());
        const int c = common > 0 ? std::memcmp(a.constData(), b.constData(), size_t(common)) : 0;
        return c != 0 ? c < 0 : a.size() < b.size();
    }
};
using SortedEntries = std::map<QByteArray, ZoVarnexEntryPtr, KeyLess>;

// Null for a null entry, a service or a separator, which lets callers branch on the result. The
// cast is valid because isType() has confirmed the class.
ZoServiceGroup *asGroup(const ZoVarnexEntryPtr &entry)
{
    return entry && entry->isType(EntryTypeServiceGroup) ? static_cast<ZoServiceGroup *>(entry.data()) : nullptr;
}

// The counterpart of asGroup(): null for whatever is not a service.
ZoService *asService(const ZoVarnexEntryPtr &entry)
{
    return entry && entry->isType(EntryTypeService) ? static_cast<ZoService *>(entry.data()) : nullptr;
}

// The separator in serviceEntries(): a service without private part, so that isSeparator()
// holds and nothing of a real service is pretended.
// The separators that listings hand out in place of a service or a group. They carry private
// data of their own kind, so they answer isSeparator() and every getter answers empty instead of
// dereferencing missing data when a caller forgets to check.
class SeparatorServicePrivate : public ZoServicePrivate
{
public:
    SeparatorServicePrivate()
        : ZoServicePrivate(QString())
    {
    }
    // Denies EntryTypeService, so asService() answers null for the placeholder although its class
    // derives from ZoService.
    bool isType(ZoVarnexType t) const override { return t == EntryTypeBase || t == EntryTypeSeparator; }
    ZoVarnexType varnexType() const override { return EntryTypeSeparator; }
    bool isValid() const override { return false; }
};

class SeparatorService : public ZoService
{
public:
    SeparatorService()
        : ZoService(QString(), QString(), QString())
    {
        // The base constructor has already made an ordinary private object, which must be deleted
        // before the pointer is replaced or it would leak.
        delete d_ptr;
        d_ptr = new SeparatorServicePrivate;
    }
};

class SeparatorGroupPrivate : public ZoServiceGroupPrivate
{
public:
    SeparatorGroupPrivate()
        : ZoServiceGroupPrivate(QString())
    {
    }
    // Denies EntryTypeServiceGroup, so asGroup() does not take the placeholder for a real submenu.
    bool isType(ZoVarnexType t) const override { return t == EntryTypeBase || t == EntryTypeSeparator; }
    ZoVarnexType varnexType() const override { return EntryTypeSeparator; }
};

class SeparatorGroup : public ZoServiceGroup
{
public:
    SeparatorGroup()
        : ZoServiceGroup(QString())
    {
        // As in SeparatorService, the private object made by the base constructor is freed before
        // its replacement is set.
        delete d_ptr;
        d_ptr = new SeparatorGroupPrivate;
    }
};

// "Games/Arcade/" gives "Arcade"; "Games/" gives "Games".
QString captionFromPath(const QString &path)
{
    QString caption = path;
    if (caption.endsWith(QLatin1Char('/'))) {
        caption.chop(1);
    }
    const int slash = caption.lastIndexOf(QLatin1Char('/'));
    // No slash gives -1 and leaves the text whole, and a slash at index 0 is not cut either. The
    // root path "/" has become empty by now, so it has an empty caption.
    if (slash > 0) {
        caption = caption.mid(slash + 1);
    }
    return caption;
}

// What one options item says. It starts with everything off and an inline value of -1, and
// applyTo() sets all five values, so an option the item does not name is reset on the group and
// does not keep its earlier value.
struct LayoutOptions {
    bool showEmptyMenu = false;
    bool allowInline = false;
    bool showInlineHeader = false;
    bool inlineAlias = false;
    int inlineValue = -1;

    void applyTo(ZoServiceGroup *group) const
    {
        group->setShowEmptyMenu(showEmptyMenu);
        group->setAllowInline(allowInline);
        group->setShowInlineHeader(showInlineHeader);
        group->setInlineAlias(inlineAlias);
        group->setInlineValue(inlineValue);
    }
};
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceGroupPrivate::ZoServiceGroupPrivate(const QString &path)
    : ZoVarnexEntryPrivate(path)
    , m_bNoDisplay(false)
    , m_bShowEmptyMenu(false)
    , m_bShowInlineHeader(false)
    , m_bInlineAlias(false)
    , m_bAllowInline(false)
{
}

// For a group read from the cache. With m_inMemory false, entries() checks the cache first and,
// while m_bDeep is not set, reads the children through a deep copy.
ZoServiceGroupPrivate::ZoServiceGroupPrivate(QDataStream &s, int offset)
    : ZoVarnexEntryPrivate(s, offset)
    , m_bNoDisplay(false)
    , m_bShowEmptyMenu(false)
    , m_bShowInlineHeader(false)
    , m_bInlineAlias(false)
    , m_bAllowInline(false)
    , m_inMemory(false)
{
}

ZoServiceGroupPrivate::~ZoServiceGroupPrivate() = default;

void ZoServiceGroupPrivate::load(const QString &configFile, bool defaultName)
{
    // Keeps the name as it was passed in, not the located file, so the value does not depend on
    // where the search below finds it.
    directoryEntryPath = configFile;
    // A relative directory file, and the default name of a group without one, belong to the
    // applications directories: never a file of the process's working directory, nor "/.directory"
    // at the top of the file system for the root.
    QString file = configFile;
    // For the root the default name "/.directory" loses its slash and ".directory" is searched
    // for; "Games/.directory" is searched for as it is. An absolute configFile given by the caller
    // is opened directly.
    if (defaultName || QDir::isRelativePath(file)) {
        QString relative = file;
        while (relative.startsWith(QLatin1Char('/'))) {
            relative.remove(0, 1);
        }
        file = relative.isEmpty() ? QString() : ZoStandardPaths::locate(QStandardPaths::ApplicationsLocation, relative);
    }
    // When no file was located the fields keep their initial values, and the fallbacks below
    // supply caption and icon.
    if (!file.isEmpty()) {
        const ZoDesktopFile config(file);
        const ZoConfigGroup group = config.desktopGroup();
        m_strCaption = config.readName();
        m_strIcon = config.readIcon();
        m_strComment = config.readComment();
        deleted = group.readEntry("Hidden", false);
        m_bNoDisplay = config.noDisplay();
        m_strBaseGroupName = group.readEntry("X-ZOX-BaseGroup", QString());
        suppressGenericNames = group.readEntry("X-ZOX-SuppressGenericNames", QStringList());
    }
    // Also reached when a file was read but has no name. A group "Games/Arcade/" is then called
    // "Arcade".
    if (m_strCaption.isEmpty()) {
        m_strCaption = captionFromPath(path);
    }
    if (m_strIcon.isEmpty()) {
        m_strIcon = DefaultIcon;
    }
}

bool ZoServiceGroupPrivate::load(QDataStream &s)
{
    qint32 childCountValue = 0;
    qint8 noDisplay = 0;
    qint8 showEmptyMenu = 0;
    qint8 showInlineHeader = 0;
    qint8 inlineAlias = 0;
    qint8 allowInline = 0;
    // Reads in the order of save() and stops at the first failure. Fields read before it stay
    // filled, so a false result means the whole object is unusable, which the constructor marks by
    // clearing the path.
    const bool ok = ZoVarnexReader::isOk(s) && ZoVarnexReader::readString(s, m_strCaption)
        && ZoVarnexReader::readString(s, m_strIcon) && ZoVarnexReader::readString(s, m_strComment)
        && ZoVarnexReader::readStringList(s, childPaths) && ZoVarnexReader::readString(s, m_strBaseGroupName)
        && ZoVarnexReader::readInt(s, childCountValue);
    if (!ok) {
        return false;
    }
    s >> noDisplay;
    if (!ZoVarnexReader::isOk(s) || !ZoVarnexReader::readStringList(s, suppressGenericNames)
        || !ZoVarnexReader::readString(s, directoryEntryPath) || !ZoVarnexReader::readStringList(s, sortOrder)) {
        return false;
    }
    // A read past the end leaves the stream in an error state, so one check after the four bytes
    // covers them all.
    s >> showEmptyMenu >> showInlineHeader >> inlineAlias >> allowInline;
    if (!ZoVarnexReader::isOk(s)) {
        return false;
    }
    // A stored count below -1 is damage; -1 means "count again", which costs nothing here
    // because a shallow group has no children to count.
    m_childCount = childCountValue < -1 ? -1 : childCountValue;
    m_bNoDisplay = noDisplay != 0;
    m_bShowEmptyMenu = showEmptyMenu != 0;
    m_bShowInlineHeader = showInlineHeader != 0;
    m_bInlineAlias = inlineAlias != 0;
    m_bAllowInline = allowInline != 0;
    return true;
}

// Turns the stored paths into entries, in stored order. Clearing first makes a repeated call
// replace the children and not double them.
void ZoServiceGroupPrivate::loadChildren(ZoServiceGroupFactory *groups, ZoServiceFactory *services)
{
    m_serviceList.clear();
    m_serviceList.reserve(childPaths.size());
    for (const QString &childPath : qAsConst(childPaths)) {
        ZoVarnexEntryPtr entry;
        // The trailing slash tells the kinds apart: "Games/" is looked up as a group,
        // "foo.desktop" as a service.
        if (childPath.endsWith(QLatin1Char('/'))) {
            if (groups) {
                // Subgroups are read shallow, so opening one group does not pull in the whole tree
                // below it; they fetch their own children when listed.
                entry = groups->groupByPath(childPath, false);
            }
        } else if (services) {
            entry = services->findServiceByDesktopPath(childPath);
        }
        // A path that no longer resolves is dropped, so the list can be shorter than childPaths.
        if (entry) {
            m_serviceList.append(entry);
        }
    }
    // Set even if some children were missing: from here on entries() uses this list and does not
    // read the group again.
    m_bDeep = true;
}

// Passes no private object to the base, which is why the accessors below test d_func() for null.
ZoServiceGroup::ZoServiceGroup()
    : ZoVarnexEntry()
{
}

ZoServiceGroup::ZoServiceGroup(const QString &name)
    : ZoVarnexEntry(*new ZoServiceGroupPrivate(name))
{
}

ZoServiceGroup::ZoServiceGroup(const QString &configFile, const QString &relPath)
    : ZoVarnexEntry(*new ZoServiceGroupPrivate(relPath))
{
    // relPath is expected to end with a slash: "Games/" gives "Games/.directory".
    if (configFile.isEmpty()) {
        d_func()->load(relPath + DirectorySuffix, true);
    } else {
        d_func()->load(configFile, false);
    }
}

ZoServiceGroup::ZoServiceGroup(QDataStream &str, int offset, bool deep)
    : ZoVarnexEntry(*new ZoServiceGroupPrivate(str, offset))
{
    ZoServiceGroupPrivate *d = d_func();
    if (!d->load(str)) {
        // Invalid from now on: the factory drops it.
        d->path.clear();
        ZoVarnexReader::markCorrupt(str);
        return;
    }
    // Resolving children needs both factories of the current cache. Without a cache the group
    // stays shallow but valid.
    if (deep) {
        ZoVarnex *db = ZoVarnex::self();
        if (db) {
            d->loadChildren(ZoVarnexAccess::serviceGroupFactory(db), ZoVarnexAccess::serviceFactory(db));
        }
    }
}

ZoServiceGroup::~ZoServiceGroup() = default;

ZoServiceGroupPrivate *ZoServiceGroup::d_func()
{
    // The cast relies on the constructors above, which hand the base a ZoServiceGroupPrivate, and
    // on the separator group, whose private part derives from it.
    return static_cast<ZoServiceGroupPrivate *>(d_ptr);
}

const ZoServiceGroupPrivate *ZoServiceGroup::d_func() const
{
    return static_cast<const ZoServiceGroupPrivate *>(d_ptr);
}

ZoServiceGroup::Ptr ZoServiceGroup::separatorPlaceholder()
{
    return Ptr(new SeparatorGroup);
}

// ---------------------------------------------------------------------------------------------
// Lookups

namespace
{
ZoServiceGroupFactory *currentGroupFactory()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return nullptr;
    }
    // Checked before the factory is fetched, because a cache that is opened anew may bring a new
    // factory. For the same reason callers ask for the factory at each lookup and do not keep it.
    db->ensureCacheValid();
    return ZoVarnexAccess::serviceGroupFactory(db);
}
}

ZoServiceGroup::Ptr ZoServiceGroup::root()
{
    return group(QString());
}

ZoServiceGroup::Ptr ZoServiceGroup::group(const QString &relPath)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceGroupFactory *factory = currentGroupFactory();
        if (!factory) {
            return Ptr();
        }
        // An empty path stands for the root, which is how root() gets its group. The result is
        // deep, so its children are ready to list.
        return factory->groupByPath(relPath.isEmpty() ? RootPath : relPath, true);
    });
}

ZoServiceGroup::Ptr ZoServiceGroup::childGroup(const QString &parent)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceGroupFactory *factory = currentGroupFactory();
        if (!factory) {
            return Ptr();
        }
        return factory->groupByPath(ParentGroupPrefix + parent, true);
    });
}

// The placeholder has no private part; every getter answers with the empty value then.
#define ZO_GROUP_GET(expr, fallback)                                                               \
    const ZoServiceGroupPrivate *d = d_func();                                                     \
    return d ? (expr) : (fallback)

QString ZoServiceGroup::relPath() const
{
    return entryPath();
}

QString ZoServiceGroup::caption() const
{
    ZO_GROUP_GET(d->m_strCaption, QString());
}

QString ZoServiceGroup::icon() const
{
    ZO_GROUP_GET(d->m_strIcon, QString());
}

QString ZoServiceGroup::comment() const
{
    ZO_GROUP_GET(d->m_strComment, QString());
}

int ZoServiceGroup::childCount() const
{
    ZO_GROUP_GET(d->childCount(), 0);
}

bool ZoServiceGroup::noDisplay() const
{
    // A caption with a leading dot hides the group as well. save() stores just the flag; the dot
    // rule is applied again whenever this is asked.
    ZO_GROUP_GET(d->m_bNoDisplay || d->m_strCaption.startsWith(QLatin1Char('.')), false);
}

bool ZoServiceGroup::showEmptyMenu() const
{
    ZO_GROUP_GET(bool(d->m_bShowEmptyMenu), false);
}

bool ZoServiceGroup::showInlineHeader() const
{
    ZO_GROUP_GET(bool(d->m_bShowInlineHeader), false);
}

bool ZoServiceGroup::inlineAlias() const
{
    ZO_GROUP_GET(bool(d->m_bInlineAlias), false);
}

bool ZoServiceGroup::allowInline() const
{
    ZO_GROUP_GET(bool(d->m_bAllowInline), false);
}

int ZoServiceGroup::inlineValue() const
{
    // The fallback concerns a group without private part; one that has it answers its own field,
    // which an options item without a usable IL number sets to -1.
    ZO_GROUP_GET(d->m_inlineValue, DefaultInlineValue);
}

QStringList ZoServiceGroup::suppressGenericNames() const
{
    ZO_GROUP_GET(d->suppressGenericNames, QStringList());
}

QStringList ZoServiceGroup::layoutInfo() const
{
    ZO_GROUP_GET(d->sortOrder, QStringList());
}

QString ZoServiceGroup::baseGroupName() const
{
    ZO_GROUP_GET(d->m_strBaseGroupName, QString());
}

QString ZoServiceGroup::directoryEntryPath() const
{
    ZO_GROUP_GET(d->directoryEntryPath, QString());
}

#undef ZO_GROUP_GET

// Like the setters after it, does nothing on a group without private part. entries() reaches these
// setters through LayoutOptions::applyTo(), so listing a parent changes the child objects it hands
// out.
void ZoServiceGroup::setShowEmptyMenu(bool b)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->m_bShowEmptyMenu = b;
    }
}

void ZoServiceGroup::setShowInlineHeader(bool b)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->m_bShowInlineHeader = b;
    }
}

void ZoServiceGroup::setInlineAlias(bool b)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->m_bInlineAlias = b;
    }
}

void ZoServiceGroup::setAllowInline(bool b)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->m_bAllowInline = b;
    }
}

void ZoServiceGroup::setInlineValue(int i)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->m_inlineValue = i;
    }
}

// An empty layout lasts until the next sorted listing, where entries() replaces it with
// DefaultLayout.
void ZoServiceGroup::setLayoutInfo(const QStringList &layout)
{
    if (ZoServiceGroupPrivate *d = d_func()) {
        d->sortOrder = layout;
    }
}

void ZoServiceGroup::addEntry(const SPtr &entry)
{
    ZoServiceGroupPrivate *d = d_func();
    // Null entries are refused here. Add children before childCount() is first asked, because a
    // count once worked out is kept and not renewed here.
    if (d && entry) {
        d->m_serviceList.append(entry);
    }
}

bool ZoServiceGroupPrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeServiceGroup || ZoVarnexEntryPrivate::isType(t);
}

ZoVarnexType ZoServiceGroupPrivate::varnexType() const
{
    return EntryTypeServiceGroup;
}

QString ZoServiceGroupPrivate::name() const
{
    // A group goes by its relative path; the visible name is the caption.
    return path;
}

// Gives the list as it is, without loading or sorting, so a shallow group from the cache answers
// with an empty list. A null group does too.
QList<ZoServiceGroup::SPtr> ZoServiceGroupPrivate::heldChildren(const ZoServiceGroup *group)
{
    const ZoServiceGroupPrivate *d = group ? group->d_func() : nullptr;
    return d ? d->m_serviceList : QList<ZoServiceGroup::SPtr>();
}

int ZoServiceGroupPrivate::childCount() const
{
    // -1 means not counted yet. A stored or earlier result is returned without visiting the
    // children.
    if (m_childCount != -1) {
        return m_childCount;
    }
    // Marked before counting: a group that (in a damaged tree) contains itself counts 0 there
    // instead of recursing without end.
    m_childCount = 0;
    int count = 0;
    // Hidden services do not count, and a subgroup adds its own count and not 1: two visible
    // services, a hidden one and a subgroup counting 3 give 5. Separators add nothing.
    for (const ZoVarnexEntryPtr &entry : m_serviceList) {
        if (const ZoService *service = asService(entry)) {
            if (!service->noDisplay()) {
                ++count;
            }
        } else if (const ZoServiceGroup *group = asGroup(entry)) {
            count += group->childCount();
        }
    }
    m_childCount = count;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Listing

QByteArray ZoServiceGroupPrivate::sortKey(const QString &name)
{
    // strxfrm turns a name into bytes whose plain comparison follows the locale's collation, so
    // the costly part runs once per entry and not at each comparison in the map. Where the
    // transformation fails, the local bytes serve as the key and the entry is still listed, merely
    // ordered by byte value.
    const QByteArray local = name.toLocal8Bit();
    if (local.size() > MaxSortKeyInput) {
        return local;
    }
    // A first guess of four bytes per input byte plus the terminator: a name of 5 bytes gets 21.
    // At the input limit of 1048576 bytes this is 4194305, which still fits an int.
    size_t size = 4 * size_t(local.size()) + 1;
    QByteArray buffer(int(size), '\0');
    // strxfrm reserves no return value for errors, so errno is cleared before the call and
    // examined after it.
    errno = 0;
    size_t length = std::strxfrm(buffer.data(), local.constData(), size);
    if (errno != 0 || length == size_t(-1)) {
        return local;
    }
    // The returned length leaves out the terminator, so a length equal to size already means that
    // the key did not fit. The second call gets exactly length + 1 bytes.
    if (length >= size) {
        // Checked before adding 1 and casting, as resize() is given an int.
        if (length >= size_t(INT_MAX)) {
            return local;
        }
        size = length + 1;
        buffer.resize(int(size));
        errno = 0;
        length = std::strxfrm(buffer.data(), local.constData(), size);
        if (errno != 0 || length >= size) {
            return local;
        }
    }
    // Cuts the unused zero bytes off; left in place they would take part in KeyLess through the
    // key's size.
    buffer.resize(int(length));
    return buffer;
}

// Changes just the one value its word names, so the words of an options item add up and a later
// word overrides an earlier one. The N forms switch the same option off.
void ZoServiceGroupPrivate::parseAttribute(const QString &item, bool &showEmptyMenu, bool &showInline,
                                           bool &showInlineHeader, bool &showInlineAlias, int &inlineValue) const
{
    if (item == QLatin1String("ME")) {
        showEmptyMenu = true;
    } else if (item == QLatin1String("NME")) {
        showEmptyMenu = false;
    } else if (item == QLatin1String("I")) {
        showInline = true;
    } else if (item == QLatin1String("NI")) {
        showInline = false;
    } else if (item == QLatin1String("IH")) {
        showInlineHeader = true;
    } else if (item == QLatin1String("NIH")) {
        showInlineHeader = false;
    } else if (item == QLatin1String("IA")) {
        showInlineAlias = true;
    } else if (item == QLatin1String("NIA")) {
        // Tested after the exact words because the number varies: "IL[4]" is stripped to "4" and
        // gives 4, while "IL[x]" leaves "x", fails to convert and gives -1.
        showInlineAlias = false;
    } else if (item.contains(QLatin1String("IL"))) {
        QString number = item;
        number.remove(QStringLiteral("IL["));
        number.remove(QLatin1Char(']'));
        bool ok = false;
        const int value = number.toInt(&ok);
        inlineValue = ok ? value : -1;
    } else {
        qCDebug(ZOSERVICE_SERVICES) << "This attribute is not supported:" << item;
    }
}

QList<ZoServiceGroup::SPtr> ZoServiceGroupPrivate::entries(bool sort, bool excludeNoDisplay, bool allowSeparators,
                                                           bool sortByGenericName)
{
    // 1. The children: our own when complete, else those of a deep copy read again by path.
    ZoServiceGroupPtr deepCopy;
    const QList<ZoServiceGroup::SPtr> *children = &m_serviceList;
    // A group made in code is listed from its own children and needs no cache. For the others the
    // cache is checked even when the group is deep.
    if (!m_inMemory) {
        ZoVarnex *db = ZoVarnex::self();
        if (!db) {
            return {};
        }
        db->ensureCacheValid();
        if (!m_bDeep) {
            // Held by the pointer declared outside this block, because children points into the
            // copy's list until the function returns.
            deepCopy = ZoVarnexAccess::serviceGroupFactory(db)->groupByPath(path, true);
            // The path may have no group in the current cache; the listing is then empty.
            if (!deepCopy) {
                return {};
            }
            children = &deepCopy->d_func()->m_serviceList;
        }
    }

    // 2.
    if (!sort) {
        // The unsorted listing is the plain child list in stored order, hidden entries included:
        // the filters, the layout and the separators belong to the sorted one.
        return *children;
    }

    // 3. Children by sort key; of equal keys the last one stays.
    SortedEntries groups;
    SortedEntries services;
    for (const ZoVarnexEntryPtr &child : *children) {
        if (const ZoServiceGroup *childGroup = asGroup(child)) {
            if (excludeNoDisplay && childGroup->noDisplay()) {
                continue;
            }
            groups[sortKey(childGroup->caption())] = child;
        } else if (const ZoService *service = asService(child)) {
            if (excludeNoDisplay && service->noDisplay()) {
                continue;
            }
            // The second name separates entries whose first names are equal. With name "Foo" and
            // generic name "Editor" the key is made from "Foo Editor", or from "Editor Foo" when
            // generic names lead.
            const QString name = sortByGenericName ? service->genericName() + QLatin1Char(' ') + service->name()
                                                   : service->name() + QLatin1Char(' ') + service->genericName();
            services[sortKey(name)] = child;
        }
    }

    // 4.
    if (sortOrder.isEmpty()) {
        // Written into the group itself, so layoutInfo() and save() see the default layout from
        // now on.
        sortOrder = DefaultLayout;
    }
    const QString basePath = path == RootPath ? QString() : path;
    // In "Games/" the item "/Arcade" becomes "Games/Arcade/", the form relPath() has; in the root
    // "/Games" becomes "Games/".
    auto fullPathOf = [&basePath](const QString &item) -> QString { return basePath + item.mid(1) + QLatin1Char('/'); };

    // 5. Entries the layout names are listed where it names them, not among the sorted rest.
    for (const QString &item : qAsConst(sortOrder)) {
        // This pass over the whole layout has to finish before anything is listed: with ":M" ahead
        // of "/Arcade", the submenu would otherwise appear among the sorted ones and again at its
        // own place.
        if (item.isEmpty()) {
            continue;
        }
        if (item.at(0) == QLatin1Char('/')) {
            const QString fullPath = fullPathOf(item);
            for (auto it = groups.begin(); it != groups.end(); ++it) {
                if (asGroup(it->second)->relPath() == fullPath) {
                    groups.erase(it);
                    // Leaves the loop at once because erase() has invalidated the iterator.
                    break;
                }
            }
        } else if (item.at(0) != QLatin1Char(':')) {
            for (auto it = services.begin(); it != services.end(); ++it) {
                if (asService(it->second)->menuId() == item) {
                    services.erase(it);
                    break;
                }
            }
        }
    }

    // 6.
    QList<ZoServiceGroup::SPtr> result;
    bool separatorWanted = false;
    // An entry goes into the list once, even when the layout merges the same kind twice.
    QSet<const ZoVarnexEntry *> merged;
    auto add = [&](const ZoVarnexEntryPtr &entry) {
        // A separator is added just before the entry that follows it. One at the start, one at the
        // end and repeated ones therefore leave no trace: ":S", ":S", ":M" begins with the first
        // submenu.
        if (separatorWanted && !result.isEmpty()) {
            result.append(ZoVarnexEntryPtr(new ZoServiceSeparator));
        }
        result.append(entry);
        separatorWanted = false;
    };
    // For entries that come from the sorted maps. With ":M" followed by ":A", the second item adds
    // just the services, since the submenus are already in merged.
    auto addMerged = [&](const ZoVarnexEntryPtr &entry) {
        if (!merged.contains(entry.data())) {
            merged.insert(entry.data());
            add(entry);
        }
    };
    auto parseOptions = [this](const QString &item) {
        QString rest = item;
        // ":OIH IL[4]" becomes "IH IL[4]" and then two words, which switch the inline header on
        // and set the inline value to 4. A bare ":O" leaves one empty word, which parseAttribute()
        // logs, and the options stay at their initial values.
        rest.remove(OptionsToken);
        QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            words.append(rest);
        }
        LayoutOptions options;
        for (const QString &word : qAsConst(words)) {
            parseAttribute(word, options.showEmptyMenu, options.allowInline, options.showInlineHeader,
                           options.inlineAlias, options.inlineValue);
        }
        return options;
    };

    // Runs by index because an item naming a submenu may also consume the options item behind it.
    for (int i = 0; i < sortOrder.size(); ++i) {
        const QString item = sortOrder.at(i);
        if (item.isEmpty()) {
            continue;
        }
        if (item == SeparatorToken) {
            // Without allowSeparators the item is passed over, so the result holds no separators
            // made here.
            if (allowSeparators) {
                separatorWanted = true;
            }
        } else if (item.contains(OptionsToken)) {
            // Reached for options that do not follow a listed submenu. They apply to the groups
            // still in the map, including those already in the result, as both hold the same
            // objects. Submenus named in the layout were taken out in step 5 and are not affected.
            const LayoutOptions options = parseOptions(item);
            for (const auto &entry : groups) {
                options.applyTo(asGroup(entry.second));
            }
        } else if (item == MenusToken) {
            for (const auto &entry : groups) {
                addMerged(entry.second);
            }
        } else if (item == FilesToken) {
            for (const auto &entry : services) {
                addMerged(entry.second);
            }
        } else if (item == AllToken) {
            // Merges two sorted sequences. Services with keys a and b and groups with keys b and d
            // come out as service a, service b, group b, group d.
            auto g = groups.cbegin();
            auto s = services.cbegin();
            const KeyLess less;
            while (g != groups.cend() || s != services.cend()) {
                // Of equal keys the service goes first.
                const bool takeService = s != services.cend() && (g == groups.cend() || !less(g->first, s->first));
                addMerged(takeService ? (s++)->second : (g++)->second);
            }
        } else if (item.at(0) == QLatin1Char(':')) {
            // Unknown token.
        } else if (item.at(0) == QLatin1Char('/')) {
            const QString fullPath = fullPathOf(item);
            // Searches the children and not the map, from which step 5 removed this submenu. An
            // entry that lost its place in the map to an equal key can thus still be listed by
            // name.
            for (const ZoVarnexEntryPtr &child : *children) {
                ZoServiceGroup *childGroup = asGroup(child);
                if (!childGroup || childGroup->relPath() != fullPath) {
                    continue;
                }
                if (!excludeNoDisplay || !childGroup->noDisplay()) {
                    // Options directly behind a submenu belong to it alone; the index moves past
                    // them so that the outer loop does not apply them to the other groups.
                    if (i + 1 < sortOrder.size() && sortOrder.at(i + 1).startsWith(OptionsToken)) {
                        ++i;
                        parseOptions(sortOrder.at(i)).applyTo(childGroup);
                    }
                    add(child);
                }
                break;
            }
        } else {
            // The same search for a service by menu id. The first match ends it, and a hidden one
            // is passed over without a substitute.
            for (const ZoVarnexEntryPtr &child : *children) {
                const ZoService *service = asService(child);
                if (!service || service->menuId() != item) {
                    continue;
                }
                if (!excludeNoDisplay || !service->noDisplay()) {
                    add(child);
                }
                break;
            }
        }
    }
    return result;
}

QList<ZoServiceGroup::SPtr> ZoServiceGroup::entries(bool sort, bool excludeNoDisplay, bool allowSeparators,
                                                    bool sortByGenericName)
{
    ZoServiceGroupPrivate *d = d_func();
    // A group without private part has no children to offer, so its listing is empty.
    return d ? d->entries(sort, excludeNoDisplay, allowSeparators, sortByGenericName) : QList<SPtr>();
}

QList<ZoServiceGroup::SPtr> ZoServiceGroup::entries(bool sort, bool excludeNoDisplay)
{
    return entries(sort, excludeNoDisplay, false, false);
}

QList<ZoServiceGroup::SPtr> ZoServiceGroup::entries(bool sort)
{
    // The shortest form leaves hidden entries out of a sorted listing; an unsorted one still
    // returns the children unfiltered.
    return entries(sort, true, false, false);
}

namespace
{
QList<ZoVarnexEntryPtr> listingFor(ZoServiceGroup *group, ZoServiceGroup::EntriesOptions options)
{
    // Separators come from the layout, which entries() applies when sorting, so asking for them
    // turns sorting on.
    const bool sort = options & ZoServiceGroup::SortItems || options & ZoServiceGroup::WithSeparators;
    return group->entries(sort, options & ZoServiceGroup::SkipNoDisplay, options & ZoServiceGroup::WithSeparators,
                          options & ZoServiceGroup::GenericNameFirst);
}
}

// Both keep a separator only between two kept entries of their kind: the separators of the full
// listing stand between entries of either kind, and one whose neighbours were dropped would
// otherwise lead, trail or double.
ZoServiceGroup::List ZoServiceGroup::groupEntries(EntriesOptions options)
{
    List result;
    bool separatorPending = false;
    const QList<SPtr> list = listingFor(this, options);
    for (const SPtr &entry : list) {
        if (entry->isSeparator()) {
            // For service, separator, group A, separator, service, separator, group B the first
            // separator is dropped because the result is empty. The next two merge into one
            // pending mark, and the result is A, separator, B.
            separatorPending = !result.isEmpty();
        } else if (ZoServiceGroup *child = asGroup(entry)) {
            if (separatorPending) {
                result.append(separatorPlaceholder());
                separatorPending = false;
            }
            // The count sits inside the entry, so making a new pointer from the raw one shares
            // ownership with the listing.
            result.append(Ptr(child));
        }
    }
    return result;
}

ZoService::List ZoServiceGroup::serviceEntries(EntriesOptions options)
{
    ZoService::List result;
    bool separatorPending = false;
    const QList<SPtr> list = listingFor(this, options);
    for (const SPtr &entry : list) {
        if (entry->isSeparator()) {
            // Groups in between do not clear the mark, so a separator that stood before a group is
            // carried over to the next service.
            separatorPending = !result.isEmpty();
        } else if (ZoService *service = asService(entry)) {
            if (separatorPending) {
                result.append(ZoServicePtr(new SeparatorService));
                separatorPending = false;
            }
            result.append(ZoServicePtr(service));
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoServiceGroupPrivate::save(QDataStream &s)
{
    ZoVarnexEntryPrivate::save(s);
    // Worked out before writing, so the record gets a real count and a shallow group read later
    // can answer childCount() without its children.
    const int count = childCount();
    // The block bypasses the stream's own encoding, so it may be used only if the stream has the
    // byte order and version the block is written in. Other streams take the operator path below.
    if (s.byteOrder() == QDataStream::BigEndian && s.version() == ZoVarnexFormat::StreamVersion) {
        // A large menu's groups hold thousands of paths: rendered into one block, the bytes the
        // stream writes below, instead of a stream write for each.
        thread_local QByteArray block;
        // The buffer is shared by the groups a thread saves, so the bytes of the previous record
        // must be dropped first.
        block.resize(0);
        ZoVarnexFormat::RecordWriter w(block, s.version());
        w.string(m_strCaption);
        w.string(m_strIcon);
        w.string(m_strComment);
        // The number of paths is unknown until the children have been filtered, so a zero holds
        // its place. The position is kept as an index because the block may move in memory as it
        // grows.
        const int countAt = block.size();
        w.int32(0);
        qint32 paths = 0;
        for (const ZoVarnexEntryPtr &entry : qAsConst(m_serviceList)) {
            // Null entries and separators have no path that loadChildren() could resolve. Of three
            // children with one separator among them, two paths are written and counted.
            if (entry && (entry->isType(EntryTypeService) || entry->isType(EntryTypeServiceGroup))) {
                w.string(entry->entryPath());
                ++paths;
            }
        }
        // Fills in the count in big-endian order, as raw bytes get no conversion from the stream.
        qToBigEndian<qint32>(paths, block.data() + countAt);
        w.string(m_strBaseGroupName);
        w.int32(qint32(count));
        w.int8(qint8(m_bNoDisplay ? 1 : 0));
        w.stringList(suppressGenericNames);
        w.string(directoryEntryPath);
        w.stringList(sortOrder);
        w.int8(qint8(m_bShowEmptyMenu ? 1 : 0));
        w.int8(qint8(m_bShowInlineHeader ? 1 : 0));
        w.int8(qint8(m_bInlineAlias ? 1 : 0));
        w.int8(qint8(m_bAllowInline ? 1 : 0));
        s.writeRawData(block.constData(), block.size());
        // The buffer lives as long as its thread, so one grown past 1 MiB by a huge group is given
        // back.
        if (block.capacity() > 1024 * 1024) {
            block = QByteArray();
        }
        return;
    }
    QStringList paths;
    paths.reserve(m_serviceList.size());
    for (const ZoVarnexEntryPtr &entry : qAsConst(m_serviceList)) {
        if (entry && (entry->isType(EntryTypeService) || entry->isType(EntryTypeServiceGroup))) {
            paths.append(entry->entryPath());
        }
    }
    // Must match the block above and load() field for field: a change to one needs the same change
    // in the other two.
    s << m_strCaption << m_strIcon << m_strComment << paths << m_strBaseGroupName << qint32(count)
      << qint8(m_bNoDisplay ? 1 : 0) << suppressGenericNames << directoryEntryPath << sortOrder
      << qint8(m_bShowEmptyMenu ? 1 : 0) << qint8(m_bShowInlineHeader ? 1 : 0) << qint8(m_bInlineAlias ? 1 : 0)
      << qint8(m_bAllowInline ? 1 : 0);
}
