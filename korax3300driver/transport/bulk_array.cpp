// The bulk data block (see bulk_array.h).
#include "transport/bulk_array.h"

#include <comrt/bstr.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace korax3300 {
namespace {

// Converts between automation arrays and the byte block that follows a message header. On the way
// out, DescribeBulk fixes type, size and dimensions, WriteBulkDescription puts them in the header,
// and ForEachBulkChunk then produces as many bytes as were announced. On the way in,
// PlanReceivedBulk checks the header first, and its plan sizes the array that CreateReceivedArray
// or BuildStringArray makes. Header fields are big-endian, while string units and widened booleans
// in the block are little-endian. The size formulas in the describing and writing halves must
// change together.
struct SendType {
    uint32_t type;
    ULONG size;  // bytes per element in the block; 0 for strings
};

// Several array types share one number, so a round trip can change the type: VT_BOOL travels as
// BulkU4 and would come back as VT_UI4, VT_I1 as VT_UI1.
bool SendTypeOf(VARTYPE vt, SendType* out) {
    switch (vt) {
        case VT_I2: *out = {BulkI2, 2}; return true;
        case VT_I4:
        case VT_INT: *out = {BulkI4, 4}; return true;
        case VT_R4: *out = {BulkR4, 4}; return true;
        case VT_R8: *out = {BulkR8, 8}; return true;
        case VT_BSTR: *out = {BulkString, 0}; return true;
        case VT_BOOL:
        case VT_UI4:
        case VT_UINT: *out = {BulkU4, 4}; return true;
        case VT_I1:
        case VT_UI1: *out = {BulkU1, 1}; return true;
        case VT_UI2: *out = {BulkU2, 2}; return true;
        case VT_I8: *out = {BulkI8, 8}; return true;
        case VT_UI8: *out = {BulkU8, 8}; return true;
        default: return false;
    }
}

// The array element type a received type number becomes, with its size in the block.
bool ReceiveTypeOf(uint32_t type, VARTYPE* vt, ULONG* size) {
    // Each number maps to one array type. A number outside the table makes PlanReceivedBulk refuse
    // the block.
    switch (type) {
        case BulkI2: *vt = VT_I2, *size = 2; return true;
        case BulkI4: *vt = VT_I4, *size = 4; return true;
        case BulkR4: *vt = VT_R4, *size = 4; return true;
        case BulkR8: *vt = VT_R8, *size = 8; return true;
        case BulkString: *vt = VT_BSTR, *size = 0; return true;
        case BulkU1: *vt = VT_UI1, *size = 1; return true;
        case BulkU2: *vt = VT_UI2, *size = 2; return true;
        case BulkU4: *vt = VT_UI4, *size = 4; return true;
        case BulkI8: *vt = VT_I8, *size = 8; return true;
        case BulkU8: *vt = VT_UI8, *size = 8; return true;
        default: return false;
    }
}

// Multiplies in 64 bits, because a product of 32-bit dimensions can pass 32 bits. A zero in one
// dimension makes the count 0.
uint64_t ElementCount(const SAFEARRAY* a) {
    uint64_t n = 1;
    for (USHORT i = 0; i < a->cDims; ++i) n *= a->rgsabound[i].cElements;
    return n;
}

// Holds an array's data access for the length of a scope.
class DataAccess {
public:
    explicit DataAccess(SAFEARRAY* a) : a_(a) {
        // A failed access leaves null, which callers test through Data() and which stops the
        // destructor from releasing an access that was never gained.
        if (FAILED(SafeArrayAccessData(a_, &data_))) data_ = nullptr;
    }
    ~DataAccess() {
        if (data_) SafeArrayUnaccessData(a_);
    }
    void* Data() const { return data_; }

private:
    SAFEARRAY* a_;
    void* data_ = nullptr;
};

// Text beyond 199 characters is cut off. The arguments must match the format, as with printf.
std::string Text(const char* fmt, auto... args) {
    char b[200];
    std::snprintf(b, sizeof b, fmt, args...);
    return b;
}

}  // namespace

// *out is written at the end, so a refused array leaves the caller's description as it was.
HRESULT DescribeBulk(SAFEARRAY* array, BulkDescription* out) {
    if (!array || !out) return E_FAIL;
    UINT dims = SafeArrayGetDim(array);
    if (dims < 1 || dims > 3) return E_FAIL;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &vt))) return E_FAIL;
    SendType st;
    if (!SendTypeOf(vt, &st)) return E_FAIL;
    // The string paths treat the block as one flat list of elements.
    if (vt == VT_BSTR && dims != 1) return E_FAIL;
    // The elements are read straight from the array's memory; its element size must be the one
    // the type has (a boolean is 2 bytes in the array and 4 in the block).
    ULONG arraySize = vt == VT_BOOL ? 2 : vt == VT_BSTR ? ULONG(sizeof(BSTR)) : st.size;
    if (SafeArrayGetElemsize(array) != arraySize) return E_FAIL;

    BulkDescription d;
    d.type = st.type;
    d.vt = vt;
    for (UINT i = 0; i < dims; ++i) d.dims[i] = array->rgsabound[i].cElements;
    uint64_t count = ElementCount(array);
    uint64_t bytes = 0;
    if (vt == VT_BSTR) {
        DataAccess access(array);
        auto* strings = static_cast<BSTR*>(access.Data());
        if (!strings && count) return E_FAIL;
        // Per string: 2 bytes of count, the units, and a 2-byte terminator. "ab" takes 2 * 2 + 4 =
        // 8 bytes, the size of the piece ForEachBulkChunk builds for it.
        for (uint64_t i = 0; i < count; ++i) bytes += 2ull * SysStringLen(strings[i]) + 4;
    } else {
        bytes = count * st.size;
    }
    // The header field has 32 bits. An array of 2^29 doubles needs 2^32 bytes, one more than fits.
    if (bytes > UINT32_MAX) return E_FAIL;
    d.bytes = uint32_t(bytes);
    *out = d;
    return S_OK;
}

void WriteBulkDescription(const BulkDescription& d, uint8_t* header) {
    PutBE32(header + offsets::kBulkBytes, d.bytes);
    PutBE32(header + offsets::kBulkType, d.type);
    PutBE32(header + offsets::kBulkDim1, d.dims[0]);
    PutBE32(header + offsets::kBulkDim2, d.dims[1]);
    PutBE32(header + offsets::kBulkDim3, d.dims[2]);
}

// The description must come from DescribeBulk on this same array, unchanged since, because the
// element type and the length of a plain block are taken from it.
HRESULT ForEachBulkChunk(SAFEARRAY* array, const BulkDescription& d,
                         const std::function<HRESULT(std::span<const uint8_t>)>& write) {
    DataAccess access(array);
    if (!access.Data()) return E_FAIL;
    uint64_t count = ElementCount(array);
    if (d.vt == VT_BSTR) {
        auto* strings = static_cast<BSTR*>(access.Data());
        std::vector<uint8_t> piece;
        for (uint64_t i = 0; i < count; ++i) {
            UINT len = SysStringLen(strings[i]);
            // The zero fill supplies the terminator, which the copy loop leaves alone. "ab"
            // becomes the units 3, 'a', 'b', 0, the count including the terminator.
            piece.assign(2 + 2 * (size_t(len) + 1), 0);
            PutLE16(piece.data(), uint16_t(len + 1));
            for (UINT u = 0; u < len; ++u) PutLE16(piece.data() + 2 + 2 * u, uint16_t(strings[i][u]));
            if (HRESULT hr = write(piece); FAILED(hr)) return hr;
        }
        return S_OK;
    }
    if (d.vt == VT_BOOL) {
        auto* values = static_cast<const VARIANT_BOOL*>(access.Data());
        std::vector<uint8_t> wide(count * 4);
        // Going through int32_t extends the sign, so the 16-bit true value -1 fills all 32 bits.
        for (uint64_t i = 0; i < count; ++i) PutLE32(wide.data() + 4 * i, uint32_t(int32_t(values[i])));
        return write(wide);
    }
    return write({static_cast<const uint8_t*>(access.Data()), d.bytes});
}

// *plan is set just on success. The size limit is tested before the dimensions, so an accepted
// plan never asks for a block above kMaxBulkBytes.
HRESULT PlanReceivedBulk(const uint8_t* header, ReceivedBulkPlan* plan, std::string* why) {
    ReceivedBulkPlan p;
    p.bytes = GetBE32(header + offsets::kBulkBytes);
    p.type = GetBE32(header + offsets::kBulkType);
    uint32_t dims[3] = {GetBE32(header + offsets::kBulkDim1), GetBE32(header + offsets::kBulkDim2),
                        GetBE32(header + offsets::kBulkDim3)};
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return E_FAIL;
    };
    if (p.bytes == 0) return refuse("no bulk data announced");
    if (p.bytes > kMaxBulkBytes)
        return refuse(Text("bulk data of %u bytes is larger than any message carries (%u)", p.bytes, kMaxBulkBytes));
    if (!ReceiveTypeOf(p.type, &p.vt, &p.elementSize)) return refuse(Text("unknown bulk element type %u", p.type));
    // Leading zero dimensions, outermost first, are dropped; one always remains.
    p.dims = dims[2] ? 3 : dims[1] ? 2 : 1;
    uint64_t count = 1;
    // For doubles with dimensions 100, 4, 0 the plan has two dimensions and 400 elements, so the
    // header must announce 3200 bytes. With 0, 4, 0 the count is 0, which cannot match a non-zero
    // byte count and is refused.
    for (UINT i = 0; i < p.dims; ++i) {
        p.bounds[i] = {dims[i], 0};
        count *= dims[i];
    }
    // String lengths are unknown until the data is read, so this is a lower bound.
    // BuildStringArray makes the exact check.
    if (p.vt == VT_BSTR) {
        if (p.dims != 1) return refuse(Text("a string array of %u dimensions", p.dims));
        // Each element takes at least its 2-byte count and one unit.
        if (count * 4 > p.bytes)
            return refuse(Text("%llu strings cannot fit in %u bytes", (unsigned long long)count, p.bytes));
    } else if (count * p.elementSize != p.bytes) {
        return refuse(Text("dimensions %u x %u x %u of %u-byte elements do not make %u bytes", dims[0], dims[1],
                           dims[2], p.elementSize, p.bytes));
    }
    *plan = p;
    return S_OK;
}

SafeArrayHolder CreateReceivedArray(const ReceivedBulkPlan& plan) {
    SAFEARRAYBOUND bounds[3];
    // SafeArrayCreate takes a non-const pointer and the plan is const, hence the copy. The holder
    // is empty when creation fails, so callers must test it.
    std::memcpy(bounds, plan.bounds, sizeof bounds);
    return SafeArrayHolder(SafeArrayCreate(plan.vt, plan.dims, bounds));
}

HRESULT BuildStringArray(const ReceivedBulkPlan& plan, std::span<const uint8_t> bytes, SafeArrayHolder* out,
                         std::string* why) {
    uint32_t count = plan.bounds[0].cElements;
    SafeArrayHolder array(SafeArrayCreateVector(VT_BSTR, 0, count));
    if (!array) return E_OUTOFMEMORY;
    // Declared after the array, so on an early return the access is released first and the array
    // can then be destroyed. On success the array has moved to *out, but the raw pointer kept here
    // still refers to it.
    DataAccess access(array.get());
    auto* strings = static_cast<BSTR*>(access.Data());
    if (!strings) return E_OUTOFMEMORY;
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // pos never passes the end, so the subtraction cannot wrap.
        if (bytes.size() - pos < 2) {
            if (why) *why = Text("string %u of %u starts past the end of the %zu-byte block", i, count, bytes.size());
            return E_FAIL;
        }
        size_t units = GetLE16(bytes.data() + pos);
        pos += 2;
        if (units * 2 > bytes.size() - pos) {
            if (why) *why = Text("string %u claims %zu units, more than the block holds", i, units);
            return E_FAIL;
        }
        std::u16string text;
        for (size_t u = 0; u < units; ++u) {
            char16_t c = char16_t(GetLE16(bytes.data() + pos + 2 * u));
            // Text stops at the first zero unit, which drops the terminator. The position still
            // moves on by the full count, so the next string is found even if this one ended
            // early.
            if (c == 0) break;
            text.push_back(c);
        }
        pos += units * 2;
        // The array owns the string from here on, so a later failure frees it together with the
        // array.
        strings[i] = comrt::AllocBstr(text);
        // A null BSTR counts as an empty string, so null is an error just for text that has
        // content.
        if (!strings[i] && !text.empty()) return E_OUTOFMEMORY;
    }
    if (pos != bytes.size()) {
        if (why) *why = Text("%zu bytes left over after %u strings", bytes.size() - pos, count);
        return E_FAIL;
    }
    *out = std::move(array);
    return S_OK;
}

// Returns a view and not a copy: it is valid while the array lives and keeps its data. Owning
// types are left out because their elements are pointers. Booleans appear here in their 2-byte
// array form.
std::span<const uint8_t> ArrayBytes(SAFEARRAY* array) {
    if (!array || !array->pvData) return {};
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(array, &vt);
    if (vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN || vt == VT_DISPATCH) return {};
    return {static_cast<const uint8_t*>(array->pvData), size_t(ElementCount(array) * array->cbElements)};
}

}  // namespace korax3300
