// Device certificates. A password-protected PKCS#12 file a user imports is re-packaged without
// a password into <data dir>/client_cert, readable by root only, and at connect time the
// certificate file the session presents is picked from there.
#pragma once

#include <cstddef>

// Re-packages in_path (DER PKCS#12 under password) without a password into out_path, which is
// written whole with mode 0400 and replaces an earlier file. 0, or -1 with nothing written.
int vesk_convert_certificate(const char* in_path, const char* password, const char* out_path);
// <data dir>/client_cert into the buffer, creating the data directory (0755) and the
// certificate directory (0770) where missing. 0 or a negated errno.
int vesk_cert_ensure_device_cert_dir(char* buffer, size_t size);
// The last file by name in the certificate directory that ends in ".p12" and is a regular file
// of root (group root or "vesk-client") with mode 0400. 0 with its path, or -1.
int get_device_certificate_file(char* out, size_t size);
// Whether a file may be presented as the device certificate; logs why not.
bool check_device_certificate_permission(const char* path);
