/*
 * Implements a value type for one extra action of a service, together with its binary stream form.
 * Copies share one ServiceActionData block through QSharedDataPointer, and non-const access
 * detaches a shared block first, so a setter changes its own object alone. The stream operators
 * are friends that work on the block directly; both must keep the same field order, and the
 * service pointer takes no part in either. property() looks a key up in the map held as data and
 * leaves type questions to ZoServiceStream.
 */
#include "zoserviceaction.h"
#include "zoservice.h"
#include "zoservice_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QSharedData>

namespace
{
const QString SeparatorName = QStringLiteral("_SEPARATOR_");
}

class ServiceActionData : public QSharedData
{
public:
    QString name;
    QString text;
    QString icon;
    QString exec;
    QVariant data;
    bool noDisplay = false;
    ZoServicePtr service;
};

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceAction::ZoServiceAction()
    : d(new ServiceActionData)
{
}

ZoServiceAction::ZoServiceAction(const QString &name, const QString &text, const QString &icon, const QString &exec,
                                 bool noDisplay)
    : ZoServiceAction(name, text, icon, exec, noDisplay, ZoServicePtr())
{
}

ZoServiceAction::ZoServiceAction(const QString &name, const QString &text, const QString &icon, const QString &exec,
                                 bool noDisplay, const ZoServicePtr &service)
    : d(new ServiceActionData)
{
    d->name = name;
    d->text = text;
    d->icon = icon;
    d->exec = exec;
    d->noDisplay = noDisplay;
    d->service = service;
}

// Defaulted here and not in the header because ServiceActionData is complete only in this file,
// and the shared pointer needs the full type to detach or delete it.
ZoServiceAction::ZoServiceAction(const ZoServiceAction &other) = default;
ZoServiceAction::ZoServiceAction(ZoServiceAction &&other) noexcept = default;
ZoServiceAction &ZoServiceAction::operator=(const ZoServiceAction &other) = default;
ZoServiceAction &ZoServiceAction::operator=(ZoServiceAction &&other) noexcept = default;
ZoServiceAction::~ZoServiceAction() = default;

// ---------------------------------------------------------------------------------------------
// Lookups

QString ZoServiceAction::name() const
{
    return d->name;
}

QString ZoServiceAction::text() const
{
    return d->text;
}

QString ZoServiceAction::icon() const
{
    return d->icon;
}

QString ZoServiceAction::exec() const
{
    return d->exec;
}

bool ZoServiceAction::noDisplay() const
{
    return d->noDisplay;
}

bool ZoServiceAction::isSeparator() const
{
    return d->name == SeparatorName;
}

QVariant ZoServiceAction::data() const
{
    return d->data;
}

void ZoServiceAction::setData(const QVariant &userData)
{
    d->data = userData;
}

ZoServicePtr ZoServiceAction::service() const
{
    return d->service;
}

void ZoServiceAction::attachService(const ZoServicePtr &service)
{
    d->service = service;
}

QVariant ZoServiceAction::property(const QString &name, QMetaType::Type t) const
{
    // An explicit type is used as given. UnknownType asks for the type defined for the name, and a
    // name without a definition ends the lookup before the stored data is examined.
    QMetaType::Type type = t;
    if (type == QMetaType::UnknownType) {
        type = ZoServiceStream::definedPropertyType(name);
        if (type == QMetaType::UnknownType) {
            return QVariant();
        }
    }
    // Data that cannot convert to a map yields an empty one, so the key then counts as absent.
    const QVariantMap map = d->data.toMap();
    const auto it = map.constFind(name);
    if (it == map.constEnd() || !it.value().isValid()) {
        return QVariant();
    }
    return ZoServiceStream::convertStored(name, it.value(), type);
}

// ---------------------------------------------------------------------------------------------
// Stream form

QDataStream &operator<<(QDataStream &str, const ZoServiceAction &act)
{
    const ServiceActionData *d = act.d.constData();
    str << d->name << d->text << d->icon << d->exec << d->data << qint8(d->noDisplay ? 1 : 0);
    return str;
}

QDataStream &operator>>(QDataStream &str, ZoServiceAction &act)
{
    // data() on the non-const pointer detaches, so reading into a copy leaves the other holders of
    // the block unchanged.
    ServiceActionData *d = act.d.data();
    qint8 noDisplay = 0;
    // The chain stops at the first field that fails, so later fields keep their former values.
    if (ZoVarnexReader::readString(str, d->name) && ZoVarnexReader::readString(str, d->text)
        && ZoVarnexReader::readString(str, d->icon) && ZoVarnexReader::readString(str, d->exec)
        && ZoServiceStream::readVariant(str, d->data)) {
        // The flag is the last byte of the record; checking for it first lets a truncated record
        // be marked corrupt with noDisplay unchanged.
        if (ZoVarnexReader::bytesLeft(str) < ZoVarnexFormat::StoredInt8Size) {
            ZoVarnexReader::markCorrupt(str);
        } else {
            str >> noDisplay;
            d->noDisplay = noDisplay != 0;
        }
    }
    return str;
}
