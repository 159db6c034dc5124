#pragma once
#include "net/coding/Encoder.hpp"
#include "net/coding/JSONEncoder.hpp"
#include "net/coding/ParameterDestination.hpp"
#include "net/coding/URLEncodedFormEncoder.hpp"
#include "net/core/HTTPMethod.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <memory>
#include <optional>

namespace dz {

// Puts an encodable value into a URL request. The request passed in is never
// changed; the result is a changed copy. Failures are thrown as DZError.
class ParameterEncoder {
public:
    virtual ~ParameterEncoder() = default;
    // `parameters` null: the request comes back unchanged, unchecked.
    virtual platform::URLRequest encode(const EncodableRef* parameters, const platform::URLRequest& request) const = 0;

    template <class T>
    platform::URLRequest encode(const T& parameters, const platform::URLRequest& request) const {
        const EncodableRef ref(parameters);
        return encode(&ref, request);
    }
    template <class T>
    platform::URLRequest encode(const std::optional<T>& parameters, const platform::URLRequest& request) const {
        if (!parameters) return encode(static_cast<const EncodableRef*>(nullptr), request);
        return encode(*parameters, request);
    }
};

// A JSON body with "Content-Type: application/json" unless one is set.
class JSONParameterEncoder : public ParameterEncoder {
public:
    explicit JSONParameterEncoder(JSONEncoder encoder = JSONEncoder()) : encoder(encoder) {}

    static std::shared_ptr<JSONParameterEncoder> makeDefault();
    static std::shared_ptr<JSONParameterEncoder> makePrettyPrinted();
    static std::shared_ptr<JSONParameterEncoder> makeSortedKeys();

    using ParameterEncoder::encode;
    platform::URLRequest encode(const EncodableRef* parameters, const platform::URLRequest& request) const override;

    const JSONEncoder encoder;
};

// Form text in the URL's query or in the body.
class URLEncodedFormParameterEncoder : public ParameterEncoder {
public:
    using Destination = ParameterDestination;

    explicit URLEncodedFormParameterEncoder(std::shared_ptr<URLEncodedFormEncoder> encoder =
                                                std::make_shared<URLEncodedFormEncoder>(),
                                            Destination destination = Destination::methodDependent)
        // A null encoder stands for a new default one, as an absent argument does.
        : encoder(encoder ? std::move(encoder) : std::make_shared<URLEncodedFormEncoder>()),
          destination(destination) {}

    static std::shared_ptr<URLEncodedFormParameterEncoder> makeDefault();

    using ParameterEncoder::encode;
    platform::URLRequest encode(const EncodableRef* parameters, const platform::URLRequest& request) const override;

    const std::shared_ptr<URLEncodedFormEncoder> encoder;
    const Destination destination;
};

} // namespace dz
