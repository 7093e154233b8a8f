// Texts for failures caught at a thread, task or handler boundary.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace kvirn::logging {

// The value of a caught exception: what() of a std::exception, a thrown text or number
// as itself, else the exception's type name.
std::string PanicText(std::exception_ptr e);
// PanicText of the exception being handled; call inside a catch block.
std::string CurrentPanic();
// The calling thread's stack trace, one frame a line.
std::string StackText();
// A type's name in package.Type form: kvirn::events::StateChange gives events.StateChange.
std::string TypeName(const std::type_info& t);

template <class T>
std::string TypeName() {
    return TypeName(typeid(T));
}

}  // namespace kvirn::logging
