// Everything of the component runtime in one include.
#pragma once

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/connpoint.h>
#include <comrt/connpoint_impl.h>
#include <comrt/dispatch.h>
#include <comrt/errorinfo.h>
#include <comrt/guid.h>
#include <comrt/marshal.h>
#include <comrt/memstream.h>
#include <comrt/message.h>
#include <comrt/object.h>
#include <comrt/registry.h>
#include <comrt/safearray.h>
#include <comrt/server.h>
#include <comrt/storage.h>
#include <comrt/typeinfo.h>
#include <comrt/types.h>
#include <comrt/unknown.h>
#include <comrt/variant.h>
