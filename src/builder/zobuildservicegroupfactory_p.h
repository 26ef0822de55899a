// Not an API header: the builder-side factory of menu groups.
#ifndef ZOBUILDSERVICEGROUPFACTORY_P_H
#define ZOBUILDSERVICEGROUPFACTORY_P_H

#include "zobuildservicegroupinterface_p.h"
#include "zoservice_export.h"
#include "zoservicegroup.h"
#include "zoservicegroupfactory_p.h"

#include <QString>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

class ZoVarnex;
class ZoVarnexDict;

/*
 * Collects the menu groups of a build: links every group into its parent, puts applications
 * into groups, keeps the hidden groups that collect the services of a parent application, and
 * writes the groups with the main (path) dictionary and the base-group dictionary.
 *
 * Written data after the base block: the base-group dictionary, whose position is the extra
 * header field.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildServiceGroupFactory : public ZoServiceGroupFactory,
                                                          public ZoBuildServiceGroupInterface
{
public:
    // `owner` must be building; the factory registers with it.
    explicit ZoBuildServiceGroupFactory(ZoVarnex *owner);
    ~ZoBuildServiceGroupFactory() override;

    // Groups are made by addGroup(), never from a scanned file: null, with a warning.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // Nothing is read during a build: null.
    ZoVarnexEntry *createEntry(int offset) override;
    // Keeps the group under its path, with an empty child list, and under its base-group name
    // when it has one.
    void addEntry(const ZoVarnexEntryPtr &entry) override;
    // The group collected under `path`, or null; `deep` has no meaning here.
    ZoServiceGroupPtr groupByPath(const QString &path, bool deep) override;

    // The group of `menuName` ("/" or a path ending in "/"), read from the directory file `file`
    // (empty: menuName + ".directory"), or `group` when given. Unless `deleted` or the directory
    // file hides it, the group becomes a child of its parent group. A path already present
    // keeps its group, which is returned (with a warning).
    ZoServiceGroupPtr addGroup(const QString &menuName, const QString &file, ZoServiceGroupPtr group,
                               bool deleted);
    // Appends `entry` to the group of `menuName`; dropped with a warning when there is none.
    void addToGroup(const QString &menuName, const ZoVarnexEntryPtr &entry);
    // Appends `service` to the hidden group "#parent#" + `parentApp`, made on first use.
    void addToParentAppGroup(const QString &parentApp, const ZoServicePtr &service) override;

    // Starts asking, on a thread of its own, whether each service that `services` gives is
    // displayed, which counting the shown children then looks up instead of asking. The
    // services must not change until the save, which waits for the thread.
    void prepareCounts(std::function<ZoService::List()> services);

    void save(QDataStream &str) override;
    void saveHeader(QDataStream &str) override;

    // The groups collected so far, hidden parent-application groups included.
    int groupCount() const;

    // For the tests: what is written, and where.
    ZoVarnexDict *baseGroupDictionary() const;
    int baseGroupDictOffset() const;

private:
    Q_DISABLE_COPY(ZoBuildServiceGroupFactory)
    // Fills in the groups' counts of shown children before they are saved.
    void countChildren();
    int m_baseGroupDictOffset = 0;
    std::thread m_preparing;
    // Service objects in address order, each with whether it is not displayed; filled by
    // prepareCounts.
    std::vector<std::pair<const ZoVarnexEntry *, bool>> m_hiddenServices;
};

#endif
