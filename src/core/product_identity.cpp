#include "core/product_identity.h"

// The names are compile-time constants; this unit keeps the module's place in
// the library so that its header is compiled on its own.
