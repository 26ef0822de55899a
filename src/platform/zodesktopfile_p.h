// Not an API header: one listing of the PATH directories for the threads of a build.
#ifndef ZODESKTOPFILE_P_H
#define ZODESKTOPFILE_P_H

#include "zoservice_export.h"

#include <atomic>
#include <memory>

struct ZoProgramListings;

/*
 * The PATH directories listed once, for tryExec() on several threads at once: a build that
 * parses tens of thousands of files on worker threads checks thousands of TryExec keys, and
 * probing every PATH directory for each costs more than one listing shared by all workers.
 * The listing is made by fill(), on any one thread, while the others already search: until it
 * is there they probe the directories as without an index. A name found in the listing is
 * still checked on disk; a program installed after the listing was made is not seen through
 * it. The index must outlive every Scope that uses it.
 */
class ZOSERVICE_TESTS_EXPORT ZoProgramIndex
{
public:
    ZoProgramIndex();
    ~ZoProgramIndex();

    // Lists the directories of PATH as it is now; once.
    void fill();

    // While one of these lives on a thread, tryExec() on that thread looks bare names up in
    // `index` once it is filled (unless PATH changed since, or holds a directory that cannot be
    // listed: then it searches as without the scope).
    class ZOSERVICE_TESTS_EXPORT Scope
    {
    public:
        explicit Scope(const ZoProgramIndex &index);
        ~Scope();

    private:
        const ZoProgramIndex *m_previous;
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;
    };

private:
    friend struct ZoProgramIndexAccess;
    std::unique_ptr<ZoProgramListings> m_listings;
    std::atomic<const ZoProgramListings *> m_filled;
    ZoProgramIndex(const ZoProgramIndex &) = delete;
    ZoProgramIndex &operator=(const ZoProgramIndex &) = delete;
};

#endif
