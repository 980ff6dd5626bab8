#pragma once

// The module is built with hidden visibility; the classes other modules link against are
// marked with this.
#define ZENTARIK_NDI_EXPORT __attribute__((visibility("default")))
