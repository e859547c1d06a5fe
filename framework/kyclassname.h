// The run-time class name of the object behind an interface pointer, as trace
// lines name it ("KESH::CKESHTransactionReply"): demangled, the compiler's own
// form when it cannot be demangled, empty for a null pointer.
#pragma once

#include <kycore/kyunknown.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <typeinfo>

inline std::string KyRuntimeClassName(IKyUnknown* object) noexcept
{
    if (object == nullptr)
        return std::string();
    try
    {
        const char* mangled = typeid(*object).name();
        int status = 0;
        const std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
        return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
    }
    catch (...)
    {
        return std::string();
    }
}
