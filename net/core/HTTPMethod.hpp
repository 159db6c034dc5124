#pragma once
#include <functional>
#include <string>
#include <utility>

namespace dz {

// The method of an HTTP request: any text, carried exactly as sent on the wire.
struct HTTPMethod {
    std::string rawValue;

    HTTPMethod() = default;
    explicit HTTPMethod(std::string raw) : rawValue(std::move(raw)) {}

    friend bool operator==(const HTTPMethod&, const HTTPMethod&) = default;

    // The common methods. Each is made once, on first use (also from static
    // initialisers of other files), and handed out as the same value.
    static const HTTPMethod& connect() {
        static const HTTPMethod m{"CONNECT"};
        return m;
    }
    static const HTTPMethod& delete_() {
        static const HTTPMethod m{"DELETE"};
        return m;
    }
    static const HTTPMethod& get() {
        static const HTTPMethod m{"GET"};
        return m;
    }
    static const HTTPMethod& head() {
        static const HTTPMethod m{"HEAD"};
        return m;
    }
    static const HTTPMethod& options() {
        static const HTTPMethod m{"OPTIONS"};
        return m;
    }
    static const HTTPMethod& patch() {
        static const HTTPMethod m{"PATCH"};
        return m;
    }
    static const HTTPMethod& post() {
        static const HTTPMethod m{"POST"};
        return m;
    }
    static const HTTPMethod& put() {
        static const HTTPMethod m{"PUT"};
        return m;
    }
    static const HTTPMethod& query() {
        static const HTTPMethod m{"QUERY"};
        return m;
    }
    static const HTTPMethod& trace() {
        static const HTTPMethod m{"TRACE"};
        return m;
    }
};

} // namespace dz

template <>
struct std::hash<dz::HTTPMethod> {
    std::size_t operator()(const dz::HTTPMethod& m) const noexcept { return std::hash<std::string>()(m.rawValue); }
};
