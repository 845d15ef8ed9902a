// Compiled for 32-bit Windows only (a syntax check run by the tests): the
// client's interfaces, the job's and the add-in's must build over the
// system's own COM types and calling convention.
#include "addin/addin.h"
#include "archive/czip.h"
#include "host/extensibility.h"
#include "host/host.h"
#include "host/picture.h"
