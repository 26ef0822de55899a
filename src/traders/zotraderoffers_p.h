// Not an API header: reading the offer lists of service types and MIME types for the traders.
#ifndef ZOTRADEROFFERS_P_H
#define ZOTRADEROFFERS_P_H

#include "zoservice.h"
#include "zoserviceoffer.h"
#include "zoserviceoffercursor_p.h"
#include "zoservicetype.h"

#include <QByteArray>
#include <QList>
#include <QVector>
#include <QString>

class QIODevice;
class ZoServiceFactory;

namespace ZoTraderOffers
{
// The calling thread's service factory after the cache check; null when there is no cache
// object (process exit) or no factory.
ZoServiceFactory *serviceFactory();

// The type of that name after the cache check; null when the cache does not know it.
ZoServiceTypePtr serviceTypeByName(const QString &serviceType);

/*
 * The MIME name the traders look up: the canonical name of a type the MIME database knows (an
 * alias gives its type), a "x-scheme-handler/" name as given, else an empty string.
 */
QString resolveMimeTypeName(const QString &mimeType);

bool isSchemeHandler(const QString &mimeType);

/*
 * Where the offers of a resolved MIME name are stored: the entry offset (0 when the cache has no
 * entry of that name, which the caller reports as it must; a hash dictionary hit on another
 * type's entry is no entry) and the offer-list offset (-1 when none).
 */
struct MimeOffersLocation {
    int entryOffset = 0;
    int offersOffset = -1;
};
MimeOffersLocation locateMimeOffers(const QString &resolvedName);

/*
 * Reading offer lists for the traders. The records are read straight from the service factory's
 * offer table, and the calling thread keeps the services it read by entry offset until its cache
 * closes: a query for text/plain asks for the same thousand services again and again, and reading
 * each record anew costs far more than the lookups. What the thread keeps stays inside the
 * traders: the functions below answer with those kept objects, for filtering, and the public
 * lookups hand each caller copies of their own (handOut), so that one caller's setters never
 * change what another is given.
 */

// The offers of the type whose entry lies at `typeOffset`, its records at `offersOffset`, in
// stored order: as ZoServiceFactory::offers(). Empty without factory or offers.
QList<ZoServiceOffer> offers(ZoServiceFactory *factory, int typeOffset, int offersOffset);
// The same, services only.
QList<ZoServicePtr> services(ZoServiceFactory *factory, int typeOffset, int offersOffset);

// One record of an offer list, as the service factory's cursor reads it.
using OfferRecord = ZoServiceOfferCursor::Record;

// The records of a located MIME type, in stored order, without reading any service; for answers
// that need only the first service that qualifies.
QVector<OfferRecord> recordsAt(ZoServiceFactory *factory, const MimeOffersLocation &location);
// The first of those records; false when there is none.
bool firstRecordAt(ZoServiceFactory *factory, const MimeOffersLocation &location, OfferRecord &record);
/*
 * Whether the type's records list the service, as ZoServiceFactory::hasOffer(). The calling
 * thread remembers, per type, the services its walks over the records met and where the last
 * walk stopped: a question is answered from what was met, or by walking on only up to the
 * service. A one-shot client reads no more of a type of fifty thousand offers than the records
 * before its answer, and a long-lived one walks each type at most once.
 */
bool offersService(ZoServiceFactory *factory, int typeOffset, int offersOffset, int serviceOffset);
bool offersService(ZoServiceFactory *factory, int typeOffset, int offersOffset, const ZoServicePtr &service);
// The service stored at `offset` (kept per thread as above); null when none can be read.
ZoServicePtr serviceAt(ZoServiceFactory *factory, int offset);

// Copies for a caller: the kept objects stay as they were read.
ZoServicePtr handOut(const ZoServicePtr &service);
void handOut(QList<ZoServicePtr> &services);
void handOut(QList<ZoServiceOffer> &offers);

// service->showInCurrentDesktop(), remembered for the services the thread kept while the
// current desktops stay what they were when this object was made. Lives for one filter pass.
class DesktopVisibility
{
public:
    DesktopVisibility();
    bool isShown(const ZoServicePtr &service) const;

private:
    void *m_kept = nullptr; // the thread's kept offers, or none
};

/*
 * A whole answer the thread gave before for `key` from the same cache and for the same current
 * desktops; false when there is none. Only answers that gave no warning are remembered, so that
 * a repeated question about an unknown name still says what is wrong.
 */
bool rememberedAnswer(ZoServiceFactory *factory, const QString &key, QList<ZoServicePtr> &answer);
void rememberAnswer(ZoServiceFactory *factory, const QString &key, const QList<ZoServicePtr> &answer);

// Forgets what the calling thread kept; its cache was closed, so the offsets mean nothing now.
void forgetOfferedServices();

// The services stored at a location with offers, in stored order; empty without offers.
QList<ZoServicePtr> servicesAt(const MimeOffersLocation &location);
QList<ZoServiceOffer> offersAt(const MimeOffersLocation &location);
}

#endif
