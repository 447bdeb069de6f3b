/*
 * Tool.h: what the tool's commands share.
 */
#ifndef RIVARUDAZO_TOOL_H
#define RIVARUDAZO_TOOL_H

#include <Zel/Zel.h>

#include <optional>
#include <string>

namespace rivarudazo {

/* The text of string in UTF-8; nullopt for NULL. */
std::optional<std::string> textOf(ZelStringRef string);

/* One clear line "rivarudazo: message" on standard error; returns the exit status 1. */
int fail(const std::string &message);
/* The same line followed by the usage; returns the exit status 2. */
int usageError(const std::string &message);

} // namespace rivarudazo

#endif
