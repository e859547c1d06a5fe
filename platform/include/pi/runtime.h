// The host's runtime services that the foundation library creates by key, and
// the service adapter.
#pragma once

#include <pi/alarmsource.h>
#include <pi/filetransfer.h>
#include <pi/runtimesource.h>
#include <pi/serviceadapter.h>
#include <pi/threadpool.h>
