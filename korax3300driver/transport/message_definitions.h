// The message definitions used to trace messages by name: the binary file
// "Korax3300Messages.ini" beside the driver, read into message definitions (code, name, typed
// parameters) and type definitions (the built-in types and the file's enumerations).
//
// File format: a tree of nodes, each a 32-bit tag and the absolute file offset where the node
// ends, then its own fields, then its children; a child tag of 0 ends the children. Integers are
// 4 bytes little-endian; a string is a 32-bit byte count and that many bytes, terminator
// included. The root's tag is "MSG " read as a little-endian number.
//
//   root (0x2047534D): message (10) and enumeration (20) nodes
//   message (10): int code, string name, string, int, string; parameter nodes (10):
//                 string, int, string type name, string
//   enumeration (20): string name; item nodes (10): string name, int value, string
//
// The file is outside input: a node that ends before its own header or beyond its parent, or a
// field that runs past its node, is not followed; what was read before it stays usable and the
// problem is reported once through Load's warnings.
#pragma once

#include "transport/message_layout.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korax3300 {

// Where the next parameter is read in a header block.
struct ParameterCursor {
    const uint8_t* block;
    size_t offset = offsets::kParameters;
    // Pointer to size bytes at the cursor, advancing it by advance; nullptr (the cursor then at
    // the end) when the bytes are not all in the block.
    const uint8_t* Take(size_t size, size_t advance);
};

// CTypeDef: how one parameter type is read from a header block and written as text.
class CTypeDef {
public:
    explicit CTypeDef(std::string name) : name_(name.empty() ? "?" : std::move(name)) {}
    virtual ~CTypeDef() = default;
    // Appends the text of the parameter at the cursor and advances it; false when the block
    // ended before the parameter.
    virtual bool Format(std::string* out, ParameterCursor* cursor) const = 0;
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

class CTypeDefCharArray : public CTypeDef {
public:
    CTypeDefCharArray() : CTypeDef("char") {}
    bool Format(std::string* out, ParameterCursor* cursor) const override;
};
class CTypeDefInt : public CTypeDef {
public:
    CTypeDefInt() : CTypeDef("int") {}
    bool Format(std::string* out, ParameterCursor* cursor) const override;
};
class CTypeDefDouble : public CTypeDef {
public:
    CTypeDefDouble() : CTypeDef("double") {}
    bool Format(std::string* out, ParameterCursor* cursor) const override;
};
class CTypeDefString : public CTypeDef {
public:
    CTypeDefString() : CTypeDef("LPWSTR") {}
    bool Format(std::string* out, ParameterCursor* cursor) const override;
};
class CTypeDefBool : public CTypeDef {
public:
    CTypeDefBool() : CTypeDef("BOOL") {}
    bool Format(std::string* out, ParameterCursor* cursor) const override;
};
class CTypeDefEnum : public CTypeDef {
public:
    explicit CTypeDefEnum(std::string name) : CTypeDef(std::move(name)) {}
    void AddItem(std::string name, int32_t value) { items_.push_back({std::move(name), value}); }
    bool Format(std::string* out, ParameterCursor* cursor) const override;

private:
    struct Item {
        std::string name;
        int32_t value;
    };
    std::vector<Item> items_;
};

struct MessageDefinition {
    uint32_t code = 0;
    std::string name;
    std::vector<const CTypeDef*> parameters;  // owned by the CMessageDefinitions
};

class CMessageDefinitions {
public:
    CMessageDefinitions();

    // Reads the file; false with *why when it is missing or not a definition file. Damage
    // inside the tree leaves what was read before it and adds a line to *warnings.
    bool Load(const std::string& path, std::string* why, std::vector<std::string>* warnings);
    bool Parse(std::span<const uint8_t> file, std::string* why, std::vector<std::string>* warnings);

    // The first definition with this code, or nullptr.
    const MessageDefinition* Find(uint32_t code) const;
    // The message's name, with full its parameters: "Name (1, \"text\", TRUE)".
    std::string Describe(const MessageDefinition& def, const HeaderBlock& block, bool full) const;

    const std::vector<MessageDefinition>& Messages() const { return messages_; }
    // First match without regard to ASCII case, or nullptr.
    const CTypeDef* FindType(const std::string& name) const;

private:
    std::vector<std::unique_ptr<CTypeDef>> types_;
    std::vector<MessageDefinition> messages_;
};

// The file's tag of the root node: the characters "MSG " read as a little-endian number.
inline constexpr uint32_t kDefinitionRootTag = 0x2047534D;
inline constexpr const char* kDefinitionFileName = "Korax3300Messages.ini";

}  // namespace korax3300
