// Text-level operations around the PoP's configuration document: laying a local "custom"
// document over it (test environments only), and hiding the bypass seeds before the
// document is handed on, stored or logged.
#pragma once

#include <string>

struct cJSON;

// Changes `main` in place; `custom` is only read. Both must be objects, else nothing changes.
// With a member "__MERGE__": true in `custom` it is applied as a JSON Merge Patch (RFC 7386,
// names matched without regard to case); otherwise each member of `custom` replaces the member
// of the same name (the string "__DELETE__" removes it).
void mergeConfig(cJSON* main, const cJSON* custom);

// RFC 7386 merge patch of `patch` onto `target`; the result replaces `target` (which it may
// free). Null when memory runs out (then `target` is gone).
cJSON* vesk_json_merge_patch(cJSON* target, const cJSON* patch);

// Replaces the text of every string member named `key` (names compared without regard to
// case, as the configuration reader finds them), at any depth, with as many underscores.
// Returns the number of values masked.
int maskJsonStringValue(cJSON* node, const char* key);

// Masks "bypass_seed", "bypass_upgrade_seed" and "bypass_uninstall_seed" everywhere in the
// document.
int maskBypassSeeds(cJSON* document);

// The text form: parses `text`, masks the seeds and replaces `text` by the document printed as
// formatted JSON. A text that is not JSON cannot be masked reliably: it is cleared and false is
// returned, so no seed leaks through a document the reader could not see into.
bool maskBypassSeeds(std::string* text);
