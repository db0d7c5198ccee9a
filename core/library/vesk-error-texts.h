// The texts of the error codes (vesk-errors.h), in a header of their own so that the command
// line includes and links them without the client library.
#pragma once

// The text for an error code of either sign; every code has one.
const char* vesk_get_err_str(int code);
