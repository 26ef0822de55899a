// zoquery complete: the words a shell offers, taken from the cache.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zomimetypefactory.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicetype.h"

#include <QMimeDatabase>
#include <QSet>

#include <algorithm>
#include <cstdio>

namespace
{
// Prints completion candidates of one kind, read from the installed services, service types or
// MIME types. The first argument selects the source, each source fills the same word list, and
// that list is then made unique, sorted and filtered by the prefix. Wrong usage goes to standard
// error, so a shell reading standard output gets no stray words.
const char help[] =
    "Usage: zoquery complete WHAT [PREFIX]\n"
    "\n"
    "The words that begin with PREFIX, one per line, for shell completion: WHAT is mimetypes (the\n"
    "MIME types and scheme handlers the cache has offers for), ids (the storage ids of the\n"
    "services) or servicetypes.\n";

QStringList mimeTypeNames()
{
    // Any MIME lookup brings the MIME type factory in.
    ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"));
    // This has to follow the lookup above, which makes the factory available. If there is none
    // even so, the result is an empty list, not an error.
    auto *factory = ZoQueryOutput::factoryOf<ZoMimeTypeFactory>(FactoryMimeType);
    QStringList names;
    if (!factory) {
        return names;
    }
    const QMimeDatabase db;
    const auto entries = factory->allEntries();
    for (const auto &entry : entries) {
        const auto *mime = static_cast<const ZoMimeTypeFactory::MimeTypeEntry *>(entry.data());
        // A negative offset means that the type has no offers stored, and completing it would lead
        // to a type without applications.
        if (!mime || mime->serviceOffersOffset() < 0) {
            continue;
        }
        const QMimeType type = db.mimeTypeForName(entry->name());
        // Names known to the MIME database are given in canonical form; others, such as scheme
        // handlers, keep the name stored in the cache. Two stored names can thus become one word,
        // which the caller's removal of duplicates takes care of.
        names.append(type.isValid() ? type.name() : entry->name());
    }
    return names;
}
}

int zoqueryComplete(const QStringList &args, bool json, QByteArray &out)
{
    // The output is a plain word list in either case, so a global --json is accepted and has no
    // effect.
    Q_UNUSED(json)
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        out += help;
        return 0;
    }
    if (args.isEmpty() || args.size() > 2) {
        std::fprintf(stderr, "zoquery: complete takes WHAT and an optional prefix\n\n%s", help);
        return 2;
    }
    const QString &what = args.at(0);
    // value() yields an empty string when no prefix was given, and each word starts with the empty
    // string, so all of them are printed.
    const QString prefix = args.value(1);
    QStringList words;
    if (what == QLatin1String("mimetypes")) {
        words = mimeTypeNames();
    } else if (what == QLatin1String("ids")) {
        const QList<ZoServicePtr> services = ZoService::allServices();
        for (const ZoServicePtr &service : services) {
            words.append(service->storageId());
        }
    } else if (what == QLatin1String("servicetypes")) {
        const auto types = ZoServiceType::allServiceTypes();
        for (const auto &type : types) {
            words.append(type->name());
        }
    } else {
        std::fprintf(stderr, "zoquery: complete: unknown kind \"%s\"\n\n%s", qPrintable(ZoQueryOutput::shortened(what)), help);
        // Unknown kinds are usage errors, which keeps them distinct from a known kind without
        // matches: that one prints nothing and returns 0.
        return 2;
    }
    words.removeDuplicates();
    std::sort(words.begin(), words.end());
    for (const QString &word : qAsConst(words)) {
        // The comparison is case-sensitive, so "Text/" does not complete "text/plain".
        if (word.startsWith(prefix)) {
            out += word.toUtf8() + '\n';
        }
    }
    return 0;
}
