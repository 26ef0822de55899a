#ifndef ZOTESTCHILD_H
#define ZOTESTCHILD_H

#include <QString>

#include <functional>

/*
 * Runs one case of a sweep in a child process of its own (forked: the child has the parent's
 * state, and nothing it does comes back). A crash, an abort or a sanitizer report in the child
 * becomes that case's failure instead of ending the whole run.
 */
struct ZoChildResult {
    bool ok = false; // the check ran to its end and answered true
    int warnings = 0; // warning and critical messages the child logged
    QString failure; // why not ok, when the child did not end normally
};

ZoChildResult zoRunInChild(const std::function<bool()> &check);

#endif
