// Not an API header: running one piece of work on a few threads at once.
#ifndef ZOPARALLEL_P_H
#define ZOPARALLEL_P_H

#include <algorithm>
#include <thread>
#include <vector>

namespace ZoParallel
{
// How many threads to use, the calling one included: at most `limit`, at most what the machine
// has, at least 1.
inline unsigned threadCount(unsigned limit)
{
    return std::max(1u, std::min(std::thread::hardware_concurrency(), limit));
}

// Runs work(0) on the calling thread and work(1) to work(threads - 1) on threads of their own,
// and returns when all have finished. The work shares itself out (typically through an atomic
// index), so each call runs until nothing is left.
template<typename Work>
void run(unsigned threads, const Work &work)
{
    std::vector<std::thread> others;
    others.reserve(threads > 1 ? threads - 1 : 0);
    for (unsigned index = 1; index < threads; ++index) {
        others.emplace_back([&work, index]() { work(index); });
    }
    work(0u);
    for (std::thread &other : others) {
        other.join();
    }
}
}

#endif
