/*
 * Encodes a value to JSON in two passes. First, the value's own encode calls write into a tree of
 * shared nodes. Then the finished tree becomes an nlohmann ordered_json, which is dumped to text.
 * Every container, whether keyed, unkeyed or single value, holds a shared pointer to the node it
 * fills, and JsonTreeEncoder hands out containers over one node. A node starts empty and keeps the
 * first kind it is given; a later leaf or a container of another kind throws EncodingError.
 */
#include "net/coding/JSONEncoder.hpp"

#include "net/coding/ContainerForwarding.hpp"

#include "net/core/DZError.hpp"
#include "net/core/Describe.hpp"
#include "net/core/Text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <unordered_map>
#include <cmath>
#include <variant>

namespace dz {

namespace {

using Json = nlohmann::ordered_json;

// The value being built, shared by every container that writes into it.
struct Node;
using NodePtr = std::shared_ptr<Node>;
// Members stay in first-write order, and that order is the output order unless keys are sorted.
struct ObjectNode {
    std::vector<std::pair<std::string, NodePtr>> members;
    // Where each key stands in `members`, so a write finds its member
    // without walking all the others (a large object would be quadratic).
    std::unordered_map<std::string, std::size_t> positions;

    // The pointer points into `members`, so it is only good until the next member is appended.
    NodePtr* find(const std::string& key) {
        const auto at = positions.find(key);
        return at == positions.end() ? nullptr : &members[at->second].second;
    }
};
struct ArrayNode {
    std::vector<NodePtr> elements;
};
// monostate means nothing has been written yet, and a Json alternative is a finished leaf.
struct Node {
    std::variant<std::monostate, Json, ObjectNode, ArrayNode> value;
};

[[noreturn]] void fail(std::string valueDescription, const CodingPath& path, std::string why) {
    throwError(std::make_shared<EncodingError>(std::move(valueDescription), path, std::move(why)));
}

// Requires `node` to hold an ObjectNode. Rewriting a key keeps its first position: writing a, b,
// then a again leaves the order [a, b] with a fresh node for a. Containers handed out earlier for
// that key keep the old node, so what they write afterwards no longer reaches the output.
NodePtr memberSlot(Node& node, const std::string& key) {
    auto& object = std::get<ObjectNode>(node.value);
    if (NodePtr* slot = object.find(key)) {
        // A second write to a key starts that member afresh.
        *slot = std::make_shared<Node>();
        return *slot;
    }
    object.positions.emplace(key, object.members.size());
    object.members.emplace_back(key, std::make_shared<Node>());
    return object.members.back().second;
}

// The slot of a nested container for `key`: a member already holding a
// container of that kind is shared, so a second request for it (a type and
// its base each writing part of one member) adds to what the first wrote;
// anything else starts afresh.
template <class Kind>
NodePtr containerSlot(Node& node, const std::string& key) {
    // Requires `node` to already be an object; std::get throws bad_variant_access otherwise.
    if (NodePtr* slot = std::get<ObjectNode>(node.value).find(key); slot && std::holds_alternative<Kind>((*slot)->value))
        return *slot;
    return memberSlot(node, key);
}

NodePtr appendSlot(Node& node) {
    auto& elements = std::get<ArrayNode>(node.value).elements;
    elements.push_back(std::make_shared<Node>());
    return elements.back();
}

// Constructing it writes nothing; the node takes a kind only when a container is requested and
// used.
class JsonTreeEncoder final : public Encoder {
public:
    JsonTreeEncoder(CodingPath path, NodePtr slot) : path_(std::move(path)), slot_(std::move(slot)) {}
    CodingPath codingPath() const override { return path_; }
    KeyedEncodingContainer container() override;
    UnkeyedEncodingContainer unkeyedContainer() override;
    SingleValueEncodingContainer singleValueContainer() override;

private:
    CodingPath path_;
    NodePtr slot_;
};

// A leaf goes only into an empty slot, so a second write through one single-value container fails,
// as does a leaf written where a container already made an object or array.
void putLeaf(Node& slot, Json value, const CodingPath& path, const std::string& valueDescription) {
    if (!std::holds_alternative<std::monostate>(slot.value))
        fail(valueDescription, path,
             "Attempt to encode value through single value container when previously value already encoded.");
    slot.value = std::move(value);
}

template <class F>
Json finiteNumber(F value, const CodingPath& path) {
    // NaN and both infinities throw, since JSON has no way to write them.
    if (!std::isfinite(value))
        fail(describe(value), path, "A number that is not finite (" + describe(value) + ") cannot be written as JSON.");
    return Json(value);
}

// Encodes one value into an empty slot.
void encodeInto(Node& slot, const NodePtr& slotPtr, const EncodableRef& value, const CodingPath& path) {
    // Dates and binary data are handled before the value's own encode, so their own encode is
    // never called here.
    if (const Date* date = value.date()) {
        putLeaf(slot, finiteNumber(date->timeIntervalSinceReferenceDate(), path), path, value.typeName());
    } else if (const platform::Data* data = value.data()) {
        putLeaf(slot, Json(text::base64(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))),
                path, value.typeName());
    } else {
        // Any other value encodes against an encoder over this same slot, so the containers it
        // asks for fill this node.
        JsonTreeEncoder nested(path, slotPtr);
        value.encode(nested);
    }
}

class JsonSingleValue final : public SingleValueEncodingContainerProtocol {
public:
    JsonSingleValue(CodingPath path, NodePtr slot) : path_(std::move(path)), slot_(std::move(slot)) {}
    CodingPath codingPath() const override { return path_; }
    void encodeNil() override { putLeaf(*slot_, Json(nullptr), path_, "nil"); }
    void encode(bool value) override { putLeaf(*slot_, Json(value), path_, value ? "true" : "false"); }
    void encode(std::string_view value) override { putLeaf(*slot_, Json(std::string(value)), path_, dz::quoted(value)); }
    void encode(double value) override { putLeaf(*slot_, finiteNumber(value, path_), path_, describe(value)); }
    void encode(float value) override {
        // Through its shortest text, so 0.1f is written as 0.1 and not as the
        // double nearest to it.
        if (!std::isfinite(value)) finiteNumber(value, path_);
        const std::string text = describe(value);
        double widened = value;
        // If from_chars cannot read the text, `widened` keeps the plain widening of the float.
        std::from_chars(text.data(), text.data() + text.size(), widened);
        putLeaf(*slot_, Json(widened), path_, text);
    }
    void encode(std::int64_t value) override { putLeaf(*slot_, Json(value), path_, std::to_string(value)); }
    void encode(std::uint64_t value) override { putLeaf(*slot_, Json(value), path_, std::to_string(value)); }
    void encode(const EncodableRef& value) override {
        // Checked here because the nested path would otherwise reuse an object already in the slot
        // and merge into it instead of failing.
        if (!std::holds_alternative<std::monostate>(slot_->value))
            fail(value.typeName(), path_,
                 "Attempt to encode value through single value container when previously value already encoded.");
        encodeInto(*slot_, slot_, value, path_);
    }

private:
    CodingPath path_;
    NodePtr slot_;
};

class JsonKeyed final : public KeyedContainerForwarding<JsonKeyed> {
public:
    JsonKeyed(CodingPath path, NodePtr node) : path_(std::move(path)), node_(std::move(node)) {}
    CodingPath codingPath() const override { return path_; }
    void encodeNil(const AnyCodingKey& key) override { at(key).encodeNil(); }
    using KeyedContainerForwarding::encode;
    // Each leaf written by key replaces that member, as memberSlot does.
    JsonSingleValue at(const AnyCodingKey& key) {
        return JsonSingleValue(appending(path_, key), memberSlot(*node_, key.stringValue));
    }
    // An object already at this key is shared, so two writers of one nested object add to it.
    KeyedEncodingContainer nestedContainer(const AnyCodingKey& key) override {
        return JsonTreeEncoder(appending(path_, key), containerSlot<ObjectNode>(*node_, key.stringValue)).container();
    }
    UnkeyedEncodingContainer nestedUnkeyedContainer(const AnyCodingKey& key) override {
        return JsonTreeEncoder(appending(path_, key), containerSlot<ArrayNode>(*node_, key.stringValue))
            .unkeyedContainer();
    }
    // Uses memberSlot rather than containerSlot, so anything earlier under "super" is discarded.
    std::shared_ptr<Encoder> superEncoder() override {
        return std::make_shared<JsonTreeEncoder>(appending(path_, AnyCodingKey("super")),
                                                 memberSlot(*node_, "super"));
    }
    std::shared_ptr<Encoder> superEncoder(const AnyCodingKey& key) override {
        return std::make_shared<JsonTreeEncoder>(appending(path_, key), memberSlot(*node_, key.stringValue));
    }

private:
    CodingPath path_;
    NodePtr node_;
};

class JsonUnkeyed final : public UnkeyedContainerForwarding<JsonUnkeyed> {
public:
    JsonUnkeyed(CodingPath path, NodePtr node) : path_(std::move(path)), node_(std::move(node)) {}
    CodingPath codingPath() const override { return path_; }
    std::int64_t count() const override {
        return static_cast<std::int64_t>(std::get<ArrayNode>(node_->value).elements.size());
    }
    void encodeNil() override { next().encodeNil(); }
    using UnkeyedContainerForwarding::encode;
    JsonSingleValue next() {
        // The path is taken before appending: with 2 elements the index is 2, and the new element
        // then sits at position 2.
        CodingPath path = nextPath();
        return JsonSingleValue(std::move(path), appendSlot(*node_));
    }
    KeyedEncodingContainer nestedContainer() override {
        CodingPath path = nextPath();
        return JsonTreeEncoder(std::move(path), appendSlot(*node_)).container();
    }
    UnkeyedEncodingContainer nestedUnkeyedContainer() override {
        CodingPath path = nextPath();
        return JsonTreeEncoder(std::move(path), appendSlot(*node_)).unkeyedContainer();
    }
    std::shared_ptr<Encoder> superEncoder() override {
        CodingPath path = nextPath();
        return std::make_shared<JsonTreeEncoder>(std::move(path), appendSlot(*node_));
    }

private:
    CodingPath nextPath() const { return appending(path_, AnyCodingKey(count())); }
    CodingPath path_;
    NodePtr node_;
};

KeyedEncodingContainer JsonTreeEncoder::container() {
    // An object already here is reused, so a second keyed container from one encoder adds to the
    // same object.
    if (std::holds_alternative<std::monostate>(slot_->value)) slot_->value = ObjectNode{};
    if (!std::holds_alternative<ObjectNode>(slot_->value))
        fail("keyed container", path_, "A keyed container was asked for where another kind of value was encoded.");
    return KeyedEncodingContainer(std::make_shared<JsonKeyed>(path_, slot_));
}

UnkeyedEncodingContainer JsonTreeEncoder::unkeyedContainer() {
    if (std::holds_alternative<std::monostate>(slot_->value)) slot_->value = ArrayNode{};
    if (!std::holds_alternative<ArrayNode>(slot_->value))
        fail("unkeyed container", path_, "An unkeyed container was asked for where another kind of value was encoded.");
    return UnkeyedEncodingContainer(std::make_shared<JsonUnkeyed>(path_, slot_));
}

SingleValueEncodingContainer JsonTreeEncoder::singleValueContainer() {
    // Nothing is checked when the container is requested; each write checks the slot instead.
    return SingleValueEncodingContainer(std::make_shared<JsonSingleValue>(path_, slot_));
}

// Nested values that wrote nothing become empty objects, as a container
// asked for and left empty would.
Json toJson(const Node& node, bool sortKeys) {
    return std::visit(
        [&](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return Json::object();
            } else if constexpr (std::is_same_v<V, Json>) {
                return v;
            } else if constexpr (std::is_same_v<V, ArrayNode>) {
                Json out = Json::array();
                for (const auto& e : v.elements) out.push_back(toJson(*e, sortKeys));
                return out;
            } else {
                Json out = Json::object();
                std::vector<const std::pair<std::string, NodePtr>*> members;
                for (const auto& m : v.members) members.push_back(&m);
                if (sortKeys)
                    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
                // Keys are unique here: appended as they are instead of
                // looked up one by one in what was appended before.
                auto& object = out.get_ref<Json::object_t&>();
                object.reserve(members.size());
                for (const auto* m : members) object.Json::object_t::Container::emplace_back(m->first, toJson(*m->second, sortKeys));
                return out;
            }
        },
        node.value);
}

} // namespace

std::string JSONEncoder::encodeToString(const EncodableRef& value) const {
    auto root = std::make_shared<Node>();
    encodeInto(*root, root, value, {});
    // Only the top level fails for writing nothing; empty nested nodes become {} in toJson.
    if (std::holds_alternative<std::monostate>(root->value))
        fail(value.typeName(), {}, "Top-level " + value.typeName() + " did not encode any values.");
    const Json json = toJson(*root, outputFormatting.sortedKeys);
    try {
        // An indent of 2 pretty-prints and -1 gives compact text. nlohmann's dump throws on
        // strings that are not valid UTF-8, which is turned into an EncodingError with an empty
        // path.
        return json.dump(outputFormatting.prettyPrinted ? 2 : -1);
    } catch (const nlohmann::json::exception& e) {
        fail(value.typeName(), {}, e.what());
    }
}

platform::Data JSONEncoder::encode(const EncodableRef& value) const {
    return platform::dataFromString(encodeToString(value));
}

} // namespace dz
