/*
 * Holds what the fuzz programs and the targets share: the table that turns a name into a target,
 * the failure exit, a file writer, a small MIME database, and walks that read services and menu
 * groups. Both lookup by name and the listing go through zoFuzzTargets(), so a target becomes
 * reachable by a row there. The walks drop what they read, since the calls themselves are the
 * test. The message handler and the corruption guards meet in s_corruptionGuards: a guard raises
 * the count, and the handler, once zoFuzzQuietMessages() has installed it, aborts on a matching
 * message while the count is above zero.
 */
#include "zofuzztarget.h"

#include "zoserviceaction.h"
#include "zotestenvironment.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

ZoFuzzTarget::~ZoFuzzTarget() = default;

// Empty by default, so the seed loops of both programs do nothing for a target that does not
// override it.
QList<QByteArray> ZoFuzzTarget::generatedSeeds() const
{
    return {};
}

const QList<ZoFuzzTargetInfo> &zoFuzzTargets()
{
    // Built at the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const QList<ZoFuzzTargetInfo> targets = {
        {"desktopfile", zoCreateDesktopFileTarget},
        {"constraint", zoCreateConstraintTarget},
        {"cachereader", zoCreateCacheReaderTarget},
        {"menu", zoCreateMenuTarget},
        {"builder", zoCreateBuilderTarget},
    };
    return targets;
}

// Compares the whole name, case included, and makes a new target at each call, which the caller
// owns.
std::unique_ptr<ZoFuzzTarget> zoCreateFuzzTarget(const QString &name)
{
    for (const ZoFuzzTargetInfo &info : zoFuzzTargets()) {
        if (name == QLatin1String(info.name)) {
            return info.create();
        }
    }
    return nullptr;
}

// Puts the colon in only when there is a detail: "zofuzz: unknown target: abc", but "zofuzz:
// cannot silence standard output" without one.
void zoFuzzFail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "zofuzz: %s%s%s\n", what, detail.isEmpty() ? "" : ": ", qPrintable(detail));
    // abort() need not flush open streams, so the line is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// A failed mkpath() is not tested here, because open() then fails too. Truncate matters when the
// same path is written for input after input: without it a 10-byte input after a 50-byte one would
// keep 40 old bytes at its end. The file is closed on return, so a reader can open it at once.
bool zoFuzzWriteFile(const QString &path, const QByteArray &contents)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

bool zoFuzzUseSmallMimeDatabase(ZoTestEnvironment &env)
{
    // The body is put into the type's element as it stands, after the comment, so it must be
    // well-formed XML or empty.
    static const struct {
        const char *name;
        const char *body;
    } types[] = {
        {"application/octet-stream", ""},
        {"text/plain", "<glob pattern=\"*.txt\"/>"},
        {"text/x-csrc", "<sub-class-of type=\"text/plain\"/><glob pattern=\"*.c\"/>"},
        {"text/html", "<sub-class-of type=\"text/plain\"/>"},
        {"application/pdf", "<alias type=\"application/x-pdf\"/>"},
        {"image/png", ""},
        {"image/gif", ""},
        {"inode/directory", ""},
    };
    // Wraps one element or many, so the file of a single type and the package file have the same
    // frame. The stated return type makes the result a QByteArray of its own, whatever type the
    // concatenation has.
    auto document = [](const QByteArray &mimeTypes) -> QByteArray {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
            + mimeTypes + "</mime-info>\n";
    };
    // What stands at this path is a link, and remove() takes away the link, not the directory it
    // points to. If it stayed, the writes below would follow it into the system's database.
    const QString mimeDir = env.dataDir() + QStringLiteral("/mime");
    // The environment links the system's database here. Without a binary cache file in the
    // directory Qt reads the package file; the builder lists the file of each type.
    QFile::remove(mimeDir);
    QByteArray all;
    for (const auto &type : types) {
        const QByteArray element = QByteArray("  <mime-type type=\"") + type.name + "\"><comment>" + type.name + "</comment>"
            + type.body + "</mime-type>\n";
        all += element;
        // The slash in the type name becomes a directory: text/plain goes to mime/text/plain.xml,
        // and zoFuzzWriteFile() makes mime/text on the way.
        if (!zoFuzzWriteFile(mimeDir + QLatin1Char('/') + QLatin1String(type.name) + QStringLiteral(".xml"), document(element))) {
            return false;
        }
    }
    return zoFuzzWriteFile(mimeDir + QStringLiteral("/packages/zofuzz.xml"), document(all));
}

void zoFuzzTouchService(const ZoServicePtr &service)
{
    if (!service) {
        return;
    }
    service->name();
    service->entryPath();
    service->storageId();
    service->isValid();
    service->isDeleted();
    service->type();
    service->isApplication();
    service->icon();
    service->terminalOptions();
    service->terminal();
    service->path();
    service->workingDirectory();
    service->comment();
    service->genericName();
    service->library();
    service->keywords();
    service->categories();
    service->formFactors();
    service->menuId();
    service->desktopEntryName();
    service->dbusStartupType();
    service->initialPreference();
    service->allowAsDefault();
    service->serviceTypes();
    service->exec();
    service->allowMultipleFiles();
    service->substituteUid();
    service->username();
    service->untranslatedGenericName();
    service->parentApp();
    service->pluginKeyword();
    service->docPath();
    service->aliasFor();
    service->runOnDiscreteGpu();
    service->supportedProtocols();
    service->showInCurrentDesktop();
    service->showOnCurrentPlatform();
    service->noDisplay();
    // Asks for the types the service lists itself; the two fixed names further down are asked for
    // whether or not it lists them.
    for (const QString &type : service->mimeTypes()) {
        service->hasMimeType(type);
    }
    for (const QString &type : service->serviceTypes()) {
        service->hasServiceType(type);
    }
    service->hasServiceType(QStringLiteral("Application"));
    service->hasMimeType(QStringLiteral("text/plain"));
    // Reads each property once without a type and then as a string, a number and a list, so that
    // conversions to a type the value does not have are run as well.
    for (const QString &name : service->propertyNames()) {
        service->property(name);
        service->property(name, QMetaType::QString);
        service->property(name, QMetaType::Int);
        service->property(name, QMetaType::QStringList);
    }
    for (const ZoServiceAction &action : service->actions()) {
        action.name();
        action.text();
        action.icon();
        action.exec();
        action.noDisplay();
        action.isSeparator();
        action.data();
        action.service();
        action.property(QStringLiteral("Name"), QMetaType::QString);
    }
}

// The depth counts the levels still to visit: with 2, the group and its children are read, and the
// grandchildren arrive with 0 and return. The limit also ends the walk if groups should lead back
// to each other.
void zoFuzzWalkGroup(const ZoServiceGroup::Ptr &group, int depth)
{
    if (!group || depth <= 0) {
        return;
    }
    group->relPath();
    group->caption();
    group->icon();
    group->comment();
    group->childCount();
    group->noDisplay();
    group->showEmptyMenu();
    group->showInlineHeader();
    group->inlineAlias();
    group->allowInline();
    group->inlineValue();
    group->suppressGenericNames();
    group->layoutInfo();
    group->baseGroupName();
    group->directoryEntryPath();
    // The listing the menu draws (sorted, with separators), then the plain one.
    for (const ZoServiceGroup::SPtr &entry : group->entries(true, true, true, true)) {
        // A separator carries no entry to read, so it is skipped before the name and path calls.
        if (entry->isSeparator()) {
            continue;
        }
        entry->name();
        entry->entryPath();
        entry->propertyNames();
    }
    group->entries(false);
    // What a menu shows of an application; the rest of a service is read by the lookups.
    for (const ZoServicePtr &service : group->serviceEntries(ZoServiceGroup::SortItems | ZoServiceGroup::SkipNoDisplay)) {
        service->name();
        service->genericName();
        service->icon();
        service->menuId();
        service->exec();
    }
    for (const ZoServiceGroup::Ptr &child : group->groupEntries(ZoServiceGroup::NoOptions)) {
        if (child) {
            // Looks the child up again by its path instead of walking the object from the listing,
            // so that the lookup by path is exercised at each level too.
            zoFuzzWalkGroup(ZoServiceGroup::group(child->relPath()), depth - 1);
            ZoServiceGroup::childGroup(child->relPath());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace
{
// A count and not a flag, so that guards may overlap: the check stays on until the last one is
// gone. It is atomic because Qt calls a message handler in the thread that logs.
QAtomicInt s_corruptionGuards;
bool s_verbose = false;
QtMessageHandler s_previousHandler = nullptr;

void fuzzMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Comes before the verbose test, so a guarded report aborts even when messages are dropped. It
    // rests on the library's wording: a message without this exact text passes unnoticed.
    if (s_corruptionGuards.loadRelaxed() > 0 && message.contains(QLatin1String("database corruption"))) {
        zoFuzzFail("a cache the library has just written was reported as damaged");
    }
    if (s_verbose && s_previousHandler) {
        s_previousHandler(type, context, message);
    }
}
}

ZoFuzzCorruptionGuard::ZoFuzzCorruptionGuard()
{
    s_corruptionGuards.ref();
}

ZoFuzzCorruptionGuard::~ZoFuzzCorruptionGuard()
{
    s_corruptionGuards.deref();
}

// Call it once: a second call would store fuzzMessageHandler as its own previous handler, and in
// verbose mode it would then call itself without end. A variable that is unset or not a number
// reads as 0, which means quiet.
void zoFuzzQuietMessages()
{
    s_verbose = qEnvironmentVariableIntValue("ZOFUZZ_VERBOSE") != 0;
    s_previousHandler = qInstallMessageHandler(fuzzMessageHandler);
}
