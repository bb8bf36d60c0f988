// libpq, loaded when the first PostgreSQL media configuration is opened
// rather than when the library is: most appliances keep their configuration
// in SQLite, and linking libpq would make every process load it and the
// score of libraries behind it (TLS, Kerberos, LDAP).
//
// The PostgreSQL backend includes this after (or instead of) <libpq-fe.h>
// and calls libpq by its usual names: each name of the list stands for the
// pointer in the loaded table, so such code runs only after LoadLibPq has
// succeeded. A libpq function missing from the list would link against
// libpq itself, which libpbba.so does not: the library's link fails.
#ifndef PBBA_PLATFORM_MEDIACONFIG_LIBPQ_H_
#define PBBA_PLATFORM_MEDIACONFIG_LIBPQ_H_

#include <atomic>
#include <string>

#include <libpq-fe.h>

namespace pbba::detail {

#define PBBA_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                    \
  X(PQconnectdbParams)          \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQerrorMessage)             \
  X(PQexec)                     \
  X(PQexecParams)               \
  X(PQexecPrepared)             \
  X(PQfinish)                   \
  X(PQfreemem)                  \
  X(PQgetvalue)                 \
  X(PQnfields)                  \
  X(PQntuples)                  \
  X(PQprepare)                  \
  X(PQreset)                    \
  X(PQresultErrorField)         \
  X(PQresultErrorMessage)       \
  X(PQresultStatus)             \
  X(PQsetNoticeProcessor)       \
  X(PQstatus)                   \
  X(PQtransactionStatus)

// Each member has the name and the type of its libpq function.
struct LibPqFunctions {
// A member declaration, where the name cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PBBA_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  PBBA_LIBPQ_FUNCTIONS(PBBA_LIBPQ_MEMBER)
#undef PBBA_LIBPQ_MEMBER
};

// Loads libpq.so.5 and every function of the list, once per process (the
// first caller loads, concurrent callers wait for it; the library is never
// unloaded). False when the library or one of its functions cannot be
// loaded: *error is "PostgreSQL media configuration needs libpq.so.5: " and
// the loader's reason, the same on every later call. *error is untouched on
// success.
bool LoadLibPq(std::string* error);

// The loaded table; only valid after LoadLibPq returned true.
extern std::atomic<const LibPqFunctions*> g_libPq;
inline const LibPqFunctions& LibPq() { return *g_libPq.load(std::memory_order_acquire); }

}  // namespace pbba::detail

#ifndef PBBA_LIBPQ_LOADER
#define PQclear (::pbba::detail::LibPq().PQclear)
#define PQconnectdbParams (::pbba::detail::LibPq().PQconnectdbParams)
#define PQconninfoFree (::pbba::detail::LibPq().PQconninfoFree)
#define PQconninfoParse (::pbba::detail::LibPq().PQconninfoParse)
#define PQerrorMessage (::pbba::detail::LibPq().PQerrorMessage)
#define PQexec (::pbba::detail::LibPq().PQexec)
#define PQexecParams (::pbba::detail::LibPq().PQexecParams)
#define PQexecPrepared (::pbba::detail::LibPq().PQexecPrepared)
#define PQfinish (::pbba::detail::LibPq().PQfinish)
#define PQfreemem (::pbba::detail::LibPq().PQfreemem)
#define PQgetvalue (::pbba::detail::LibPq().PQgetvalue)
#define PQnfields (::pbba::detail::LibPq().PQnfields)
#define PQntuples (::pbba::detail::LibPq().PQntuples)
#define PQprepare (::pbba::detail::LibPq().PQprepare)
#define PQreset (::pbba::detail::LibPq().PQreset)
#define PQresultErrorField (::pbba::detail::LibPq().PQresultErrorField)
#define PQresultErrorMessage (::pbba::detail::LibPq().PQresultErrorMessage)
#define PQresultStatus (::pbba::detail::LibPq().PQresultStatus)
#define PQsetNoticeProcessor (::pbba::detail::LibPq().PQsetNoticeProcessor)
#define PQstatus (::pbba::detail::LibPq().PQstatus)
#define PQtransactionStatus (::pbba::detail::LibPq().PQtransactionStatus)
#endif

#endif  // PBBA_PLATFORM_MEDIACONFIG_LIBPQ_H_
