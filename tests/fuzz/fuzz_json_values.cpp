// Reading values out of service answers: whatever the answer text, parsing it and taking every
// key of a top-level object as text and as a 64-bit integer, required and optional, either
// returns a value of the asked type or raises one of the named exceptions; nothing else escapes
// and a present value of the right type always comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/JSONHelper.h"

namespace {

template <class T>
void take(const Ostrel::JSON::Object &object, const std::string &key, bool optional)
{
    try {
        T value = Kelvane::extractJSONValue<T>(object, key, optional, T());
        Ostrel::JSON::Object::const_iterator it = object.find(key);
        if (it == object.end()) {
            if (!optional || value != T())
                abort();
        } else if (it->second.isNull()) {
            if (value != T())
                abort();
        } else if (boost::get<T>(&it->second) == nullptr || *boost::get<T>(&it->second) != value) {
            abort();
        }
    } catch (const Kelvane::InvalidJsonException &) {
        Ostrel::JSON::Object::const_iterator it = object.find(key);
        // raised only for a missing required key or a present value of another type
        if (it != object.end() && (it->second.isNull() || boost::get<T>(&it->second)))
            abort();
        if (it == object.end() && optional)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    Ostrel::JSON::Value root;
    try {
        root = Kelvane::parseJSONText(text);
    } catch (const Kelvane::JSONParseException &) {
        return 0;
    }
    const Ostrel::JSON::Object *object = nullptr;
    try {
        object = &Kelvane::asJSONObject(root, "answer");
    } catch (const Kelvane::InvalidJsonException &) {
        try {
            for (const Ostrel::JSON::Value &element : Kelvane::asJSONArray(root, "list"))
                if (const Ostrel::JSON::Object *o = boost::get<Ostrel::JSON::Object>(&element))
                    for (const auto &entry : *o)
                        take<std::string>(*o, entry.first, false);
        } catch (const Kelvane::InvalidJsonException &) {
        }
        return 0;
    }
    for (const auto &entry : *object) {
        for (bool optional : {false, true}) {
            take<std::string>(*object, entry.first, optional);
            take<long long>(*object, entry.first, optional);
        }
    }
    for (bool optional : {false, true}) {
        take<std::string>(*object, "code", optional);
        take<long long>(*object, "partner_id", optional);
    }
    return 0;
}
