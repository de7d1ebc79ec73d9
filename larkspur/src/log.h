// Library log lines: printf-style, skipped when no logger is set.
#pragma once

#include "larkspur/larkspur.h"

// The do/while makes the macro one statement, so it can stand in an if without braces. The
// arguments are evaluated only when a logger is set, so they must have no effect the program
// relies on.
#define LK_LOG_ERROR(...)                                                                                              \
	do {                                                                                                               \
		if (larkspur::Logger *lk_logger_ = larkspur::get_logger())                                                     \
			lk_logger_->error(__VA_ARGS__);                                                                            \
	} while (0)
// The logger is fetched anew for each line, so a line logged after shutdown() is dropped instead
// of reaching a stale pointer.
#define LK_LOG_WARNING(...)                                                                                            \
	do {                                                                                                               \
		if (larkspur::Logger *lk_logger_ = larkspur::get_logger())                                                     \
			lk_logger_->warning(__VA_ARGS__);                                                                          \
	} while (0)
// The format is part of the variadic arguments, so a line with no values after it expands without
// a stray comma.
#define LK_LOG_INFO(...)                                                                                               \
	do {                                                                                                               \
		if (larkspur::Logger *lk_logger_ = larkspur::get_logger())                                                     \
			lk_logger_->info(__VA_ARGS__);                                                                             \
	} while (0)
