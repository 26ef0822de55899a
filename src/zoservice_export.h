#ifndef ZOSERVICE_EXPORT_H
#define ZOSERVICE_EXPORT_H

#include <QtGlobal>

#if defined(ZOSERVICE_LIBRARY)
#define ZOSERVICE_EXPORT Q_DECL_EXPORT
#else
#define ZOSERVICE_EXPORT Q_DECL_IMPORT
#endif

// Internals that the autotests reach; exported only in builds with tests, never part of the API.
#if defined(ZOSERVICE_BUILD_TESTS)
#define ZOSERVICE_TESTS_EXPORT ZOSERVICE_EXPORT
#else
#define ZOSERVICE_TESTS_EXPORT
#endif

#endif
