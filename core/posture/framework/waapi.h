// The posture framework's entry points as this client calls them: JSON texts in and out, as
// wide-character strings. Result texts belong to the framework and go back through
// wa_api_free once read. A negative result is a failure.
#pragma once

#include <wchar.h>

#ifndef WAAPI_EXPORT
#define WAAPI_EXPORT
#endif

extern "C" {

WAAPI_EXPORT int wa_api_setup(const wchar_t* config, wchar_t** result);
WAAPI_EXPORT int wa_api_invoke(const wchar_t* request, wchar_t** result);
WAAPI_EXPORT void wa_api_free(wchar_t* result);
WAAPI_EXPORT int wa_api_teardown(void);
}
