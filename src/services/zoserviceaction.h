#ifndef ZOSERVICEACTION_H
#define ZOSERVICEACTION_H

#include "zoservice_export.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>
#include <QVariant>

class QDataStream;
class ZoService;
class ServiceActionData;

using ZoServicePtr = QExplicitlySharedDataPointer<ZoService>;

/*
 * One additional action of a service ("Desktop Action NAME" group of its desktop file), or the
 * separator marker "_SEPARATOR_". A value with implicitly shared, copy-on-write data: changing a
 * copy never changes the action it was copied from.
 *
 * Stored inside the service's cache record as name, text, icon, exec (QString), data (QVariant)
 * and the no-display flag (one byte); the service is not stored, the service read from the
 * cache attaches itself.
 */
class ZOSERVICE_EXPORT ZoServiceAction
{
public:
    // Null strings, invalid data, no service.
    ZoServiceAction();
    ZoServiceAction(const QString &name, const QString &text, const QString &icon, const QString &exec,
                    bool noDisplay = false);
    ZoServiceAction(const QString &name, const QString &text, const QString &icon, const QString &exec,
                    bool noDisplay, const ZoServicePtr &service);
    ZoServiceAction(const ZoServiceAction &other);
    ZoServiceAction(ZoServiceAction &&other) noexcept;
    ZoServiceAction &operator=(const ZoServiceAction &other);
    ZoServiceAction &operator=(ZoServiceAction &&other) noexcept;
    ~ZoServiceAction();
    void swap(ZoServiceAction &other) noexcept { d.swap(other.d); }

    // The identifier listed in the Actions key.
    QString name() const;
    // The translated Name of the action group.
    QString text() const;
    QString icon() const;
    QString exec() const;
    bool noDisplay() const;
    bool isSeparator() const;

    // A QVariantMap of the group's other keys for parsed actions, or whatever a client set.
    QVariant data() const;
    void setData(const QVariant &userData);

    // The service this action belongs to; null for actions made in code without one.
    ZoServicePtr service() const;
    // For the service's constructors: the service the action belongs to.
    void attachService(const ZoServicePtr &service);

    // The value of a key of data() converted to `t`; with QMetaType::UnknownType the type that
    // the installed service types define for that name. Invalid when the key is absent or the
    // type is unknown.
    QVariant property(const QString &name, QMetaType::Type t) const;

private:
    QSharedDataPointer<ServiceActionData> d;
    friend ZOSERVICE_EXPORT QDataStream &operator>>(QDataStream &str, ZoServiceAction &act);
    friend ZOSERVICE_EXPORT QDataStream &operator<<(QDataStream &str, const ZoServiceAction &act);
};

Q_DECLARE_SHARED(ZoServiceAction)

// The stream form above. Reading overwrites everything but the service. On damaged input the
// stream's status is no longer Ok and the action keeps what was read so far.
ZOSERVICE_EXPORT QDataStream &operator<<(QDataStream &str, const ZoServiceAction &act);
ZOSERVICE_EXPORT QDataStream &operator>>(QDataStream &str, ZoServiceAction &act);

#endif
