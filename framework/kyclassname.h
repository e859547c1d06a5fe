// The run-time class name of the object behind an interface pointer, as the
// detail traces show it: demangled ("KyInternal::CKyArrayInterfaceImpl<...>"),
// the compiler's own name when it cannot be demangled, empty for null and
// when no storage can be had. Never throws.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

template <class Interface> std::string KyRuntimeClassName(Interface* object) noexcept
{
    if (object == nullptr)
        return {};
    try
    {
        const char* mangled = typeid(*object).name();
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
    }
    catch (...)
    {
        return {};
    }
}
