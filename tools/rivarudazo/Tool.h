/*
 * Tool.h: what the tool's commands share.
 */
#ifndef RIVARUDAZO_TOOL_H
#define RIVARUDAZO_TOOL_H

#include <string>

namespace rivarudazo {

/* One clear line "rivarudazo: message" on standard error; returns the exit status 1. */
int fail(const std::string &message);
/* The same line followed by the usage; returns the exit status 2. */
int usageError(const std::string &message);

} // namespace rivarudazo

#endif
