// What the SorvaneDriver type library must hold: the family's published lists of identifiers,
// classes, enumerations, interfaces with their members, and settings groups, written down here
// apart from SorvaneDriver.idl so that comparing the compiled library with them catches a slip
// in either (a swapped parameter, a wrong id, a conflict output named after its value where the
// family names it otherwise).
//
// Parameters are written as the lists write them, comma-separated:
//   Name: Type                 an input
//   out / in/out / retval Name: Type
//   Name: Type + Conflict      (events) the value, then its conflict long named Conflict
//   new value: Type            the value of a property put (its name is free)
//   caps                       the eight capability values: outputs of a method, inputs of an
//                              event (Type, Usage, LowerBound, UpperBound, StepSize, EntryType,
//                              ValueList, ValueListItemEnabled)
//   @set G / @get G            the values of settings group G of the same interface: inputs of
//                              the set method; for the get method every value as an output,
//                              followed by its conflict output (ValueConflict unless the group
//                              names it otherwise)
// Types: long, int, double, BSTR, VARIANT_BOOL, DATE, VARIANT, OLE_COLOR, SAFEARRAY(T), the name
// of an enumeration, or Name* for an interface pointer.
#pragma once

#include <cstdint>
#include <vector>

namespace expected {

// Form tells apart rows that share a dispatch id. A property that can be read and written takes
// two rows with the same id and name, one kGet and one kPut, as ConnectionProtocol does with id
// 18, so a row is identified by its id together with its form, not by the id alone. The values run
// 0, 1, 2 and are not the INVOKEKIND numbers of a FUNCDESC (1 for a function, 2 for a property
// get, 4 for a property put), so they must be mapped before the two are compared.
enum Form { kFunc, kGet, kPut };
// The kind decides how the rest of an Interface row is read. kDual rows name a base, may hold
// property rows and depend on the position of their functions. kEvents rows are the outgoing
// interfaces a client implements: their members are kFunc rows alone, and their settings events
// use the "Name: Type + Conflict" notation, which the dual rows do not. Form and Kind are both
// unscoped, so their enumerators share namespace expected with kDefault and kSource and need names
// that differ from these.
enum Kind { kDual, kEvents };
// The value equals the bit that ITypeInfo::GetImplTypeFlags reports, so the flags of a class item
// can be compared with it directly. It marks the interface a client gets when it names just the
// class. It can occur twice in one class, once among the interfaces the class implements and once
// among its sources: DrvCtrlRecorder carries it on IDrvCtrlRecorder and on
// _IDrvCtrlRecorderEvents. More than one per direction would leave the default undefined.
inline constexpr int kDefault = 1;  // IMPLTYPEFLAG_FDEFAULT
// This is a bit to be combined with kDefault. kDefault | kSource gives 3, the default event
// interface; kSource alone gives 2, a further event interface such as _IDrvCtrlMainFrameEvents2;
// and 0 is an implemented interface besides the default one. Code that looks for event interfaces
// has to test the bit with &, because a comparison for equality with kSource would pass over the
// default sources, whose flags are 3.
inline constexpr int kSource = 2;   // IMPLTYPEFLAG_FSOURCE

// One row describes one function of an interface, so a property with both accessors needs two
// rows. The tables fill the struct by position, in the order id, name, form, params. name and
// params have the same type, so exchanging these two fields here would still compile and would
// silently swap the texts of the rows. The pointers refer to string literals, which live as long
// as the program, so a row owns nothing and can be copied freely.
struct Member {
    // Signed 32 bits, as DISPID is. Zero is a real id: it is DISPID_VALUE, the default property,
    // and Completion of IImageLoaderProgress uses it, so 0 cannot serve as a mark for "no id". The
    // ids are also not row numbers: IDrvCtrlChannel goes from 13 to 17 and from 32 to 36, and
    // IDrvCalibrationChannel starts at 101. Closing such a gap would change what a late-bound
    // client reaches with an id it already holds.
    int32_t dispid;
    // The name as the type library holds it, without the get_ or put_ that a C++ header generated
    // from the IDL puts before property accessors. It is not unique across interfaces:
    // ConfigurationString is id 9 in IDrvCtrlMainFrame and IDrvCtrlRecorder but id 32 in
    // IDrvCtrlChannel, and GetCommunicationAddress has id 11 in IDrvConfigurationMonitor and 33 in
    // IDrvCtrlMainFrame. A search by name must therefore stay inside one interface.
    const char* name;
    // The form fixes how the parameter list ends. A kGet row ends in a retval and a kPut row in
    // "new value", and an index comes before that in both: CalValue, id 55, reads "Index:
    // VortaCalValue, retval pVal: double" for the get and "Index: VortaCalValue, new value:
    // double" for the put. The reverse does not hold, since a retval alone does not make a
    // property: GetAverageADC returns its result that way and is kFunc.
    Form form;
    // Names, types and order all count here. Outputs are written with the type they deliver, one
    // pointer short of the C signature: "out UserName: BSTR" is a BSTR* there, and "retval pVal:
    // IDrvCtrlRecorder*" is an IDrvCtrlRecorder**. int and long are not interchangeable, because a
    // type library keeps them apart as VT_INT and VT_I4. The shorthands expand where they stand,
    // so "MaskBit: long, caps" is 1 + 8 = 9 parameters. A function without parameters has an empty
    // string, not a null pointer.
    const char* params;
};

// Interfaces whose members are listed; the others of the identifier list have none.
struct Interface {
    // This is the key by which Group::iface, ClassItem::name and the base of another row refer to
    // an interface, so a new spelling has to be carried to all of them and to Identifiers().
    // Compare the text, not the pointers, since equal literals need not share an address. Compare
    // it whole as well: IDrvCtrlRecorder is the beginning of IDrvCtrlRecorder2, which is a
    // separate interface with its own identifier.
    const char* name;
    // The third group of a GUID is its Data3 field, which has 16 bits, hence the type. The number
    // repeats the one that Identifiers() gives for the same name, for example 0x0396 for
    // IDrvCtrlChannel in both tables, so a change in one place needs the same change in the other.
    // The remaining groups of the identifier are not held in these tables, so nnnn by itself
    // cannot be turned into a full interface id.
    uint16_t nnnn;  // third group of the identifier
    // The kind also tells which part of the row a caller depends on. Clients of a dual interface
    // may call through the table of functions, so the position of a member is part of the
    // contract. Calls to an event interface arrive through IDispatch::Invoke with a dispatch id,
    // so there the id and the parameters matter to the sink, and the position of a row does not
    // change which handler runs.
    Kind kind;
    // Inherited members are not repeated in the row of the derived interface.
    // IDrvConfigurationMonitorEx names IDrvConfigurationMonitor, whose ids end at 11, and its own
    // list begins at 12. Appending a member with id 12 to the base would give that id two meanings
    // in the derived interface and would also push the derived functions one place further, so the
    // base cannot grow without looking at both rows. The other dual rows derive straight from
    // IDispatch.
    const char* base;             // "" for event interfaces
    // The position of a row gives its slot in the table of functions, and the id does not.
    // IUnknown and IDispatch fill slots 0 to 6, so the 11 members of IDrvConfigurationMonitor take
    // slots 7 to 17 and DriverID, first in IDrvConfigurationMonitorEx, takes 18. A get and a put
    // need a slot each: ConnectionProtocol has 24 and 25, and ReplaceMainframe follows at 26
    // although its id is 19. A row put in the middle moves every function after it.
    std::vector<Member> members;  // in the order of the table of functions
};

// One group ties together the three methods that set, get and describe the same settings. It holds
// just the values; parameters that come before them, such as Mask or ScMode, stay in the Member
// row. For ExtClock, with four values after ClockSelect and Mask, the set method has 2 + 4 = 6
// parameters, the get method 2 + 4 x 2 = 10, because each value brings a conflict, and the
// capabilities method 2 + 8 = 10.
struct Group {
    // iface and name form the key together, because group names recur: Info exists for four
    // interfaces and Common for two. A shorthand in a parameter list refers to the group of the
    // interface it stands in, so "@set Info" in IDrvCalibrationChannel has to lead to the row with
    // ids 101, 102 and 103 and not to the one of IDrvCtrlMainFrame with 23, 24 and 25. The three
    // ids below are ids of this interface too.
    const char* iface;
    // The word that follows @set or @get in a parameter list. It is a key of these tables and not
    // a name in the type library. Compare it whole: Common is the beginning of CommonEx, and a
    // match on the beginning would give SetCommonSettingsEx the single value Name in place of
    // Name, GroupName and Enabled. Events need not use the same word: the settings of BatteryPower
    // are reported by BatteryControlSettingsChanged.
    const char* name;
    // The order is set, get, capabilities, whatever the numbers are: PowerControl has 72, 71, 73
    // and TestSignal has 69, 70, 68. Since the three have the same type, a swapped pair compiles,
    // so check new ids against the members of the interface. caps does not identify a group,
    // because an extended group can share it with the plain one: Common and CommonEx of
    // IDrvCtrlRecorder both have 12, with set and get at 10, 11 and 37, 38.
    int32_t set, get, caps;  // dispatch ids
    // Inputs of the set method, in parameter order and without direction words. The list can hold
    // values that the get method does not return: Common of IDrvCtrlMainFrame takes TimeOffset,
    // NewPassword and OldPassword, while its get list has one Password instead. With Mask in
    // front, SetCommonSettings there comes to 1 + 7 = 8 parameters. No conflict is written here,
    // because conflicts belong to the get method and to events.
    const char* setValues;
    // Test this pointer for null before reading it; null sends the reader back to setValues and is
    // the usual case. Two groups, Common and Disk of IDrvCtrlMainFrame, have a list of their own.
    // Disk sets four values but returns eight, so SetDiskSettings has 1 + 4 = 5 parameters and
    // GetDiskSettings 1 + 8 x 2 = 17. Once a group has its own get list, a value added to
    // setValues no longer reaches the get method by itself.
    const char* getValues;  // nullptr: the same as setValues
    // The keys are value names from the get list, so Disk can rename the conflict of eDiskStatus1
    // although the set list lacks that value. For Sweep, "SweepLength=LengthConflict" yields "out
    // SweepLength: long, out LengthConflict: long", while Delay, which is not mentioned, yields
    // DelayConflict. The right side is the complete name and need not end in Conflict: in
    // ScCommonEx, Note1 is followed by Note1Status. Parameters of events are not renamed by this
    // field, since events spell out their conflicts.
    const char* conflicts;  // "Value=ConflictName, ..." where the conflict is not ValueConflict
};

// The flat list of identifiers is wider than the other tables. It has 50 interfaces, of which 17
// are described by Interfaces(), besides the 19 classes and the library. An interface such as
// IDrvCtrlRecorder2 is therefore known here by number and name alone, and its absence from
// Interfaces() is expected. In the other direction there is no such freedom: what Interfaces() and
// Classes() describe also has its row in this list.
struct Identifier {
    // Written in hexadecimal so that it can be read against the third group of the printed
    // identifier. Brace initialization refuses a constant that does not fit the type, so a digit
    // too many, as in 0x1038C, stops the build, but a wrong number of four digits compiles. Such a
    // slip shows up when the number is compared with the nnnn of the matching Interface or Class
    // row.
    uint16_t nnnn;
    // The number cannot be worked out from the name or from neighbouring rows. DrvCtrlChannel, for
    // instance, has 0x03C8, far from its interfaces IDrvCtrlChannel at 0x0396 and
    // _IDrvCtrlChannelEvents at 0x0397, whereas DrvCtrlRecorder at 0x0394 directly follows its own
    // pair at 0x0392 and 0x0393. Take the number for a new row from the list of identifiers, not
    // from the pattern around it.
    const char* name;
};

// One entry in the body of a class: an interface it implements or one it raises events through.
// The direction is told by flags and not by a field of its own, so an event interface entered
// without kSource would read as one the class implements. The interface need not be described in
// Interfaces(); IDrvFileCopy and IDrvOfflineSetup, for example, appear here and in Identifiers()
// without a list of members.
struct ClassItem {
    // The name of an interface from Identifiers(). One interface can belong to several classes
    // with different flags: IDrvCtrlRecorder is the default of DrvCtrlRecorder but a plain item,
    // with flags 0, of DrvCtrlSupport. The flags therefore describe the pairing of class and
    // interface, and a search for the default interface has to go through the items of one class
    // and cannot start from the interface.
    const char* name;
    // The items of DrvCtrlMainFrame show the four values in use: 1 for IDrvCtrlMainFrame, 3 for
    // _IDrvCtrlMainFrameEvents, 0 for IImageLoader and 2 for _IDrvCtrlMainFrameEvents2. An int
    // matches the INT that GetImplTypeFlags fills in. Other IMPLTYPEFLAG bits do not occur in the
    // tables, so an item whose compiled flags had one of them set would be unequal to its row when
    // the whole value is compared.
    int flags;  // kDefault, kSource
};

// Rows are filled by position, and creatable and hidden stand side by side with the same type, so
// a swapped pair compiles without a word. Read {true, false} as a class that a client can create
// and a browser shows, as with DrvCtrlCommand, and {false, true} as the reverse, as with
// DrvCtrlSupport. The row owns its vector of items, while the names in it point to string
// literals.
struct Class {
    // Class names occur in this table and in Identifiers() but not as types in parameter lists,
    // which use interfaces: the Recorder property returns IDrvCtrlRecorder*, not the class
    // DrvCtrlRecorder. To get from a returned pointer to its class, look for the class whose
    // default item, without kSource, is that interface. DrvCtrlSupport also lists several of these
    // interfaces, so a search that ignores the default flag finds more than one class.
    const char* name;
    // This is part of the class identifier and differs from the numbers of the interfaces in
    // items: DrvCtrlRecorder has 0x0394, its default interface 0x0392 and its default events
    // 0x0393. It has to agree with the row of the class in Identifiers(). Giving a class the
    // number of one of its interfaces would compile, as both are plain 16-bit numbers, and would
    // make two entries of the library claim the same identifier.
    uint16_t nnnn;
    // True where the type library sets TYPEFLAG_FCANCREATE. The IDL states the opposite, with the
    // attribute noncreatable, so the sense has to be turned round when a row is checked against
    // it. Ten classes are true and nine are false. Clients reach some of the latter through other
    // objects: the Recorder property of IDrvCtrlMainFrame hands out IDrvCtrlRecorder, and the
    // Channel property of that interface hands out IDrvCtrlChannel.
    bool creatable;
    // Corresponds to TYPEFLAG_FHIDDEN, which asks browsers not to display the class and does not
    // stop code from using it. It is independent of creatable: DrvCtrlRecorder cannot be created
    // and yet is not hidden. DrvCtrlSupport is the one class for which it is true, so a second
    // true in this column deserves a look at whether the two flags of that row have changed
    // places.
    bool hidden;
    // The first item is the default implemented interface in every row of the table. Event
    // interfaces have no fixed place after it: DrvConfigurationMonitor has its default source
    // third and then IDrvFirmwareHelper, an implemented interface, in fourth place. Find sources
    // by their flag and not by assuming that they close the list. A class may have no source at
    // all, as DrvCtrlReply, so a search for one must cope with finding nothing.
    std::vector<ClassItem> items;
};

// An enumeration is known here by name and has no number of the nnnn kind, and none appears in
// Identifiers(). The name is what ties it to the parameter lists, where it stands as a type:
// "ScMode: VortaScMode" refers to the row VortaScMode. Renaming an enumeration therefore means
// changing its text in Interfaces() and Groups() as well, and the compiler cannot help, because
// these are words inside strings.
struct Enumeration {
    // Do not derive the names of the members from this one. The members of VortaInputCoupling
    // begin with VortaInCpl_ and those of VortaSignalCoupling with VortaSigCpl_, and
    // VortaMfCommonSettingItem has members that begin with VortaMfCommonSettingsItem_, with one
    // letter more. The prefix Vorta is not general either, as ConnectionProtocolType shows. Member
    // names have to be compared in full, as they are written in the row.
    const char* name;
    // Values are decimal and need a signed type wider than 16 bits: VortaResolveCategory_All is -1
    // and VortaSettingItem_Physical is 32768, one above the largest signed 16-bit number. Long
    // lists are cut into several literals, which the compiler joins before the text is used, and a
    // cut may fall between "=" and the number. The space or comma at the end of a piece therefore
    // belongs to the text, and dropping it would run two words together.
    const char* members;  // "Member = value, ..."; empty for the enumerations listed by name only
};

// The internal name of the library, as its IDL library statement gives it, and also the name of
// the row 0x03BF in Identifiers(). It has no space, unlike the help text below. Being an array and
// not a pointer, it has a sizeof that counts the closing null: 13 letters give 14. The characters
// are narrow, while the type library interfaces deliver a BSTR of wide characters, so one side
// needs converting before a comparison.
inline constexpr const char kLibraryName[] = "SorvaneDriver";
// The library's own identifier uses the same numbering as the interfaces and classes, and lies in
// the middle of it, between DrvCtrlChannelHelper at 0x03BE and IDrvConfigurationMonitorEx at
// 0x03C0. The value must equal the SorvaneDriver row of Identifiers(). It also means that code
// which walks that list and expects a type for each entry has to set this row apart, since it
// names the library and not a type inside it.
inline constexpr uint16_t kLibraryNnnn = 0x03BF;
// The locale the library is expected to state in its TLIBATTR: 0x0409, or 1033 in decimal, is
// English (United States). It is part of how a type library is registered and looked up, next to
// the identifier and the version, so a library compiled with a neutral locale, 0, would count as a
// different entry even if its contents were the same.
inline constexpr unsigned kLibraryLcid = 0x0409;
// The text of the library's helpstring, which development tools show when a reference to the
// library is chosen. It is separate from kLibraryName and differs from it by the space, so the two
// cannot stand in for each other: the name is the first string that ITypeLib::GetDocumentation
// returns for index -1 and this text is the second.
inline constexpr const char kLibraryHelp[] = "Sorvane Driver";
// The expected total, kept apart from the table so that a forgotten row can be noticed: 105
// enumerations with members and 42 known by name make 147, which is the size of the vector that
// Enumerations() returns. Adding or removing a row means changing this number in the same step. It
// counts enumerations alone; interfaces and classes are not part of it, although a type library
// counts them together as types.
inline constexpr unsigned kEnumerationCount = 147;

// Every identifier of the library: interfaces (I..., _I...), classes and the library itself.
inline const std::vector<Identifier>& Identifiers() {
    // The rows rise by number from 0x038C to 0x03D2. That span has 0x46 + 1 = 71 numbers, and
    // 0x0398 is not used, which leaves 70 rows: 50 interfaces, 19 classes and the library. Keep
    // the order when adding a row, because it makes a duplicate or a gap easy to see. An interface
    // or class added here with a description elsewhere needs the same number in Interfaces() or
    // Classes().
    static const std::vector<Identifier> v = {
        {0x038C, "IDrvConfigurationMonitor"},
        {0x038D, "_IDrvConfigurationMonitorEvents"},
        {0x038E, "DrvConfigurationMonitor"},
        {0x038F, "IDrvCtrlMainFrame"},
        {0x0390, "_IDrvCtrlMainFrameEvents"},
        {0x0391, "DrvCtrlMainFrame"},
        {0x0392, "IDrvCtrlRecorder"},
        {0x0393, "_IDrvCtrlRecorderEvents"},
        {0x0394, "DrvCtrlRecorder"},
        {0x0395, "DrvCtrlSupport"},
        {0x0396, "IDrvCtrlChannel"},
        {0x0397, "_IDrvCtrlChannelEvents"},
        {0x0399, "IDrvCtrlEventChannel"},
        {0x039A, "_IDrvCtrlEventChannelEvents"},
        {0x039B, "DrvCtrlEventChannel"},
        {0x039C, "IDrvCtrlLogicalChannel"},
        {0x039D, "_IDrvCtrlLogicalChannelEvents"},
        {0x039E, "DrvCtrlLogicalChannel"},
        {0x039F, "IDrvCalibrationChannel"},
        {0x03A0, "_IDrvCalibrationChannelEvents"},
        {0x03A1, "DrvCalibrationChannel"},
        {0x03A2, "IDrvCtrlMonitorData"},
        {0x03A3, "_IDrvCtrlMonitorDataEvents"},
        {0x03A4, "DrvCtrlMonitorData"},
        {0x03A5, "IDrvCtrlParameterData"},
        {0x03A6, "_IDrvCtrlParameterDataEvents"},
        {0x03A7, "DrvCtrlParameterData"},
        {0x03A8, "IDrvCtrlEventMonitorData"},
        {0x03A9, "_IDrvCtrlEventMonitorDataEvents"},
        {0x03AA, "DrvCtrlEventMonitorData"},
        {0x03AB, "IDrvCtrlCommand"},
        {0x03AC, "DrvCtrlCommand"},
        {0x03AD, "IDrvCtrlReply"},
        {0x03AE, "DrvCtrlReply"},
        {0x03AF, "IDrvCtrlCalPoint"},
        {0x03B0, "DrvCtrlCalPoint"},
        {0x03B1, "IDrvFileCopy"},
        {0x03B2, "_IDrvFileCopyEvents"},
        {0x03B3, "DrvFileCopy"},
        {0x03B4, "IDrvOfflineSetup"},
        {0x03B5, "DrvOfflineSetup"},
        {0x03B6, "IDrvExternalSerialBus"},
        {0x03B7, "_IDrvExternalSerialBusEvents"},
        {0x03B8, "DrvExternalSerialBus"},
        {0x03B9, "IDrvCtrlTimerCounterChannel"},
        {0x03BA, "_IDrvCtrlTimerCounterChannelEvents"},
        {0x03BB, "DrvCtrlTimerCounterChannel"},
        {0x03BC, "IDriverProvider"},
        {0x03BD, "IDrvCtrlChannelHelper"},
        {0x03BE, "DrvCtrlChannelHelper"},
        {0x03BF, "SorvaneDriver"},
        {0x03C0, "IDrvConfigurationMonitorEx"},
        {0x03C1, "IDrvNetworkCheck"},
        {0x03C2, "IImageLoaderProgress"},
        {0x03C3, "IImageLoader"},
        {0x03C4, "IDrvMainFrameTest"},
        {0x03C5, "IDrvCtrlRecorder2"},
        {0x03C6, "IDrvChannelTest"},
        {0x03C7, "_IDrvCtrlRecorderEvents2"},
        {0x03C8, "DrvCtrlChannel"},
        {0x03C9, "IDrvCtrlChannel2"},
        {0x03CA, "_IDrvCtrlChannelEvents2"},
        {0x03CB, "_IDrvCtrlMainFrameEvents2"},
        {0x03CC, "IDrvCtrlMainFrame2"},
        {0x03CD, "IDrvFirmwareHelper"},
        {0x03CE, "_IDrvCtrlMonitorDataEvents2"},
        {0x03CF, "IDrvTestCommand"},
        {0x03D0, "IDrvCtrlTimerCounterChannel2"},
        {0x03D1, "_IDrvCtrlTimerCounterChannelEvents2"},
        {0x03D2, "IDrvCtrlIdentification"},
    };
    // The vector is built on the first call and then lives until the program ends, so the
    // reference stays valid for callers, except in code that runs during the destruction of static
    // objects. Since C++11 the first call is guarded, so two threads may make it at once. The
    // function is inline, so source files that include this header share one vector in the program
    // and do not each get a copy.
    return v;
}

// Describes which interfaces each class offers and raises, and joins the other tables by name: the
// class and its items are looked up in Identifiers(), and the members of an item in Interfaces()
// if it is described there. Of the 19 classes, 13 have a default event interface and 6 have no
// events. Five of the 13 have a second source, whose name ends in Events2 and which carries
// kSource without kDefault.
inline const std::vector<Class>& Classes() {
    // Most rows pair one default interface with its events. DrvCtrlSupport is the exception: it is
    // neither creatable nor visible, lists nine implemented interfaces and has no source, with
    // IDrvCtrlMainFrame as its default. A loop that expects an event interface or a fixed number
    // of items would fail on it. When a class gains an interface, add the item here with its flags
    // and make sure that Identifiers() holds the interface.
    static const std::vector<Class> v = {
        {"DrvConfigurationMonitor",
         0x038E,
         true,
         false,
         {{"IDrvConfigurationMonitor", kDefault},
          {"IDrvConfigurationMonitorEx", 0},
          {"_IDrvConfigurationMonitorEvents", kDefault | kSource},
          {"IDrvFirmwareHelper", 0}}},
        {"DrvCtrlMainFrame",
         0x0391,
         true,
         false,
         {{"IDrvCtrlMainFrame", kDefault},
          {"_IDrvCtrlMainFrameEvents", kDefault | kSource},
          {"IImageLoader", 0},
          {"_IDrvCtrlMainFrameEvents2", kSource}}},
        {"DrvCtrlRecorder",
         0x0394,
         false,
         false,
         {{"IDrvCtrlRecorder", kDefault},
          {"_IDrvCtrlRecorderEvents", kDefault | kSource},
          {"IDrvCtrlRecorder2", 0},
          {"_IDrvCtrlRecorderEvents2", kSource}}},
        {"DrvCtrlSupport",
         0x0395,
         false,
         true,
         {{"IDrvCtrlMainFrame", kDefault},
          {"IDrvCtrlRecorder", 0},
          {"IDrvCtrlChannel", 0},
          {"IDrvCtrlEventChannel", 0},
          {"IDrvCtrlLogicalChannel", 0},
          {"IDrvCtrlTimerCounterChannel", 0},
          {"IDrvCtrlMonitorData", 0},
          {"IDrvCtrlEventMonitorData", 0},
          {"IDrvCtrlParameterData", 0}}},
        {"DrvCtrlChannel",
         0x03C8,
         false,
         false,
         {{"IDrvCtrlChannel", kDefault},
          {"_IDrvCtrlChannelEvents", kDefault | kSource},
          {"IDrvCtrlChannel2", 0},
          {"_IDrvCtrlChannelEvents2", kSource}}},
        {"DrvCtrlEventChannel",
         0x039B,
         false,
         false,
         {{"IDrvCtrlEventChannel", kDefault}, {"_IDrvCtrlEventChannelEvents", kDefault | kSource}}},
        {"DrvCtrlLogicalChannel",
         0x039E,
         false,
         false,
         {{"IDrvCtrlLogicalChannel", kDefault}, {"_IDrvCtrlLogicalChannelEvents", kDefault | kSource}}},
        {"DrvCalibrationChannel",
         0x03A1,
         false,
         false,
         {{"IDrvCalibrationChannel", kDefault}, {"_IDrvCalibrationChannelEvents", kDefault | kSource}}},
        {"DrvCtrlMonitorData",
         0x03A4,
         true,
         false,
         {{"IDrvCtrlMonitorData", kDefault},
          {"_IDrvCtrlMonitorDataEvents", kDefault | kSource},
          {"_IDrvCtrlMonitorDataEvents2", kSource}}},
        {"DrvCtrlParameterData",
         0x03A7,
         true,
         false,
         {{"IDrvCtrlParameterData", kDefault}, {"_IDrvCtrlParameterDataEvents", kDefault | kSource}}},
        {"DrvCtrlEventMonitorData",
         0x03AA,
         true,
         false,
         {{"IDrvCtrlEventMonitorData", kDefault}, {"_IDrvCtrlEventMonitorDataEvents", kDefault | kSource}}},
        {"DrvCtrlCommand", 0x03AC, true, false, {{"IDrvCtrlCommand", kDefault}}},
        {"DrvCtrlReply", 0x03AE, true, false, {{"IDrvCtrlReply", kDefault}}},
        {"DrvCtrlCalPoint", 0x03B0, true, false, {{"IDrvCtrlCalPoint", kDefault}}},
        {"DrvFileCopy", 0x03B3, true, false, {{"IDrvFileCopy", kDefault}, {"_IDrvFileCopyEvents", kDefault | kSource}}},
        {"DrvOfflineSetup", 0x03B5, true, false, {{"IDrvOfflineSetup", kDefault}}},
        {"DrvExternalSerialBus",
         0x03B8,
         false,
         false,
         {{"IDrvExternalSerialBus", kDefault}, {"_IDrvExternalSerialBusEvents", kDefault | kSource}}},
        {"DrvCtrlTimerCounterChannel",
         0x03BB,
         false,
         false,
         {{"IDrvCtrlTimerCounterChannel", kDefault},
          {"_IDrvCtrlTimerCounterChannelEvents", kDefault | kSource},
          {"IDrvCtrlTimerCounterChannel2", 0},
          {"_IDrvCtrlTimerCounterChannelEvents2", kSource}}},
        {"DrvCtrlChannelHelper", 0x03BE, false, false, {{"IDrvCtrlChannelHelper", kDefault}}},
    };
    // The result is const, so a test cannot add an item to a class for its own use without copying
    // the row first. Since the vector is not changed after it is built, pointers to rows and to
    // their items stay usable between calls, and a caller may keep the address of a Class it has
    // found in place of searching again.
    return v;
}

// Gives the names and, where known, the members of the enumerations used as types in the parameter
// lists of the other tables. The rows with members come first, 105 of them, followed by the 42
// known by name from VortaSampleWidth on. A check of members has to treat these two parts
// differently: for the second it can confirm that the enumeration exists but has no values to
// compare.
inline const std::vector<Enumeration>& Enumerations() {
    // Some values are built from others and must keep their relation. VortaNfyType_ShowMask,
    // 61440, is the sum of the four bits 4096, 8192, 16384 and 32768. In VortaMoniTgMode, 3 is 1 +
    // 2, 5 is 1 + 4 and 7 is 1 + 2 + 4, so the missing 2, 4 and 6 are no gap to fill.
    // VortaSettingType follows the OLE variant codes for I4, R8 and BSTR, and its DOUBLEARRAY,
    // 8197, is VT_ARRAY, 8192, plus VT_R8, 5.
    static const std::vector<Enumeration> v = {
        {"VortaSettingType",
         "VortaSettingType_I4 = 3, VortaSettingType_R8 = 5, VortaSettingType_BSTR = 8, VortaSettingType_BOOL = 11, "
         "VortaSettingType_UI4 = 19, VortaSettingType_I8 = 20, VortaSettingType_UI8 = 21, VortaSettingType_FILENAME = "
         "15, VortaSettingType_DOUBLEARRAY = 8197"},
        {"VortaSettingUsage",
         "VortaSettingUsage_Selectable = 0, VortaSettingUsage_Fixed = 1, VortaSettingUsage_NotSupported = 2, "
         "VortaSettingUsage_SelectableWhenIdle = 3"},
        {"VortaEntryType",
         "VortaEntryType_Edit = 0, VortaEntryType_List = 1, VortaEntryType_ListEdit = 2, VortaEntryType_StepEdit = 3, "
         "VorteEntryType_ListEdit_Searchable = 4"},
        {"VortaEntryEnabled",
         "VortaEntryEnabled_Never = 0, VortaEntryEnabled_WhenIdle = 1, VortaEntryEnabled_Always = 2"},
        {"VortaSettingItem", "VortaSettingItem_All = 32767, VortaSettingItem_Physical = 32768"},
        {"ConnectionProtocolType", "ConnectionProtocolType_SingleArgument = 0, ConnectionProtocolType_XML = 1"},
        {"VortaConnectionType",
         "VortaConnectionType_TCPIP = 1, VortaConnectionType_PCI = 2, VortaConnectionType_IEEE = 4, "
         "VortaConnectionType_USB = 8"},
        {"VortaDriverDebugMask",
         "VortaDriverDebugMask_SendShort = 1, VortaDriverDebugMask_SendLong = 2, VortaDriverDebugMask_RecvShort = 4, "
         "VortaDriverDebugMask_RecvLong = 8"},
        {"VortaGuiMode",
         "VortaGuiMode_Advanced = 0, VortaGuiMode_SingleShot = 1, VortaGuiMode_MultiShot = 2, VortaGuiMode_Continuous "
         "= 3, VortaGuiMode_ABA = 4, VortaGuiMode_Dual = 5"},
        {"VortaResolveCategory", "VortaResolveCategory_All = -1"},
        {"VortaNfyType",
         "VortaNfyType_Reply = 0, VortaNfyType_Nfy = 1, VortaNfyType_Information = 4096, VortaNfyType_Warning = 8192, "
         "VortaNfyType_Error = 16384, VortaNfyType_Critical = 32768, VortaNfyType_ShowMask = 61440"},
        {"VortaMainframeType",
         "VortaMainframeType_Unknown = 0, VortaMainframeType_Obrion = 1, VortaMainframeType_Castrel = 2"},
        {"VortaMainframeModel",
         "VortaMainframeModel_Unknown = 0, VortaMainframeModel_Small = 1, VortaMainframeModel_Large = 2"},
        {"VortaFrontpanelType",
         "VortaFrontpanelType_Unknown = 0, VortaFrontpanelType_IntfStd = 1, VortaFrontpanelType_IntfScsi = 2, "
         "VortaFrontpanelType_IntfIrig = 3, VortaFrontpanelType_Bnc4ChSingleEnded = 4, "
         "VortaFrontpanelType_Bnc8ChSingleEnded = 5, VortaFrontpanelType_Bnc4ChDifferential = 6, "
         "VortaFrontpanelType_Lemo4Ch = 7, VortaFrontpanelType_Lemo8Ch = 8, VortaFrontpanelType_Fiber = 9, "
         "VortaFrontpanelType_Digital = 10, VortaFrontpanelType_ThermoCouple = 11"},
        {"VortaIsolationType",
         "VortaIsolationType_Unknown = 0, VortaIsolationType_NotIsolated = 1, VortaIsolationType_Isolated = 2, "
         "VortaIsolationType_Fiber = 3"},
        {"VortaMfCommonSettingItem",
         "VortaMfCommonSettingsItem_Name = 1, VortaMfCommonSettingsItem_Year = 2, VortaMfCommonSettingsItem_Day = 4, "
         "VortaMfCommonSettingsItem_Time = 8, VortaMfCommonSettingsItem_TimeOffset = 16, "
         "VortaMfCommonSettingsItem_Password = 32"},
        {"VortaNetworkSettingsItem",
         "VortaNetworkSettingsItem_NetworkName = 1, VortaNetworkSettingsItem_UseDHCP = 2, "
         "VortaNetworkSettingsItem_IpAddress = 4, VortaNetworkSettingsItem_IpMask = 8, "
         "VortaNetworkSettingsItem_DefaultGateway = 16, VortaNetworkSettingsItem_MacAddress = 32, "
         "VortaNetworkSettingsItem_DhcpTimeout = 64, VortaNetworkSettingsItem_PreferredSorvane = 128, "
         "VortaNetworkSettingsItem_DNSServer = 256"},
        {"VortaExtClockSettingsItem",
         "VortaExtClockSettingsItem_UnitsName = 1, VortaExtClockSettingsItem_UnitsScaling = 2, "
         "VortaExtClockSettingsItem_ClockScaling = 4, VortaExtClockSettingsItem_ClockOffset = 8"},
        {"VortaExtClockSelect", "VortaExtClockSelect_A = 0, VortaExtClockSelect_B = 1"},
        {"VortaMasterTmbSettingsItem",
         "VortaMasterTmbSettingsItem_Mode = 1, VortaMasterTmbSettingsItem_SyncSource = 2, "
         "VortaMasterTmbSettingsItem_SyncStatus = 4, VortaMasterTmbSettingsItem_MasterSlaveMode = 8"},
        {"VortaMasterTmbMode",
         "VortaMasterTmbMode_Decimal = 0, VortaMasterTmbMode_Binary = 1, VortaMasterTmbMode_External = 2"},
        {"VortaMasterTmbSyncSource",
         "VortaMasterTmbSyncSource_RTC = 0, VortaMasterTmbSyncSource_IRIG = 1, VortaMasterTmbSyncSource_GPS = 2, "
         "VortaMasterTmbSyncSource_MasterSlave = 3, VortaMasterTmbSyncSource_IRIG_A_AM = 4, "
         "VortaMasterTmbSyncSource_IRIG_B_AM = 5, VortaMasterTmbSyncSource_IRIG_A_DCLS = 6, "
         "VortaMasterTmbSyncSource_IRIG_B_DCLS = 7, VortaMasterTmbSyncSource_IEEE1344 = 8"},
        {"VortaMasterTmbSyncStatus",
         "VortaMasterTmbSyncStatus_NotSynced = 0, VortaMasterTmbSyncStatus_Syncing = 1, "
         "VortaMasterTmbSyncStatus_Synced = 2, VortaMasterTmbSyncStatus_SyncLost = 3, "
         "VortaMasterTmbSyncStatus_NoSignal = 4"},
        {"VortaMasterSlaveMode",
         "VortaMasterSlaveMode_StandAlone = 0, VortaMasterSlaveMode_Master = 1, VortaMasterSlaveMode_Slave = 2"},
        {"VortaMfInfoSettingItem",
         "VortaMfInfoSettingItem_PhysName = 1, VortaMfInfoSettingItem_SerialNumber = 2, VortaMfInfoSettingItem_Type = "
         "4, VortaMfInfoSettingItem_SoftwareVersion = 8"},
        {"VortaMfDiskSettingsItem",
         "VortaMfDiskSettingsItem_DiskLocation = 1, VortaMfDiskSettingsItem_DiskUsage = 2, "
         "VortaMfDiskSettingsItem_BaseName = 4, VortaMfDiskSettingsItem_RecordingIndex = 8, "
         "VortaMfDiskSettingsItem_DiskStatus1 = 16, VortaMfDiskSettingsItem_DiskStatus2 = 32, "
         "VortaMfDiskSettingsItem_TotalDiskSize1 = 64, VortaMfDiskSettingsItem_TotalDiskSize2 = 128"},
        {"VortaDiskLocation",
         "VortaDiskLocation_None = 0, VortaDiskLocation_Remote = 1, VortaDiskLocation_Local1 = 2, "
         "VortaDiskLocation_Local2 = 3, VortaDiskLocation_iSCSI1 = 4, VortaDiskLocation_iSCSI2 = 5"},
        {"VortaDiskUsage", "VortaDiskUsage_SingleDisk = 0, VortaDiskUsage_MultipleDisk = 1"},
        {"VortaLocalDiskStatus",
         "VortaLocalDiskStatus_NoDrive = 0, VortaLocalDiskStatus_NoDisk = 1, VortaLocalDiskStatus_NotFormatted = 2, "
         "VortaLocalDiskStatus_WrongFormat = 3, VortaLocalDiskStatus_WriteProtected = 4, "
         "VortaLocalDiskStatus_DiskAvailable = 5"},
        {"VortaMfTriggerIOItem",
         "VortaMfTriggerIOItem_ExtTgInMode = 1, VortaMfTriggerIOItem_ExtTgOutMode = 2, "
         "VortaMfTriggerIOItem_AlarmOutputMode = 4, VortaMfTriggerIOItem_ExtQualifierMode = 8"},
        {"VortaExternalTriggerInMode",
         "VortaExternalTriggerInMode_Disabled = 0, VortaExternalTriggerInMode_RisingEdge = 1, "
         "VortaExternalTriggerInMode_FallingEdge = 2, VortaExternalTriggerInMode_RisingEdge_InToOut = 3, "
         "VortaExternalTriggerInMode_FallingEdge_InToOut = 4"},
        {"VortaExternalTriggerOutMode",
         "VortaExternalTriggerOutMode_Disabled = 0, VortaExternalTriggerOutMode_HighLevel = 1, "
         "VortaExternalTriggerOutMode_LowLevel = 2, VortaExternalTriggerOutMode_HoldHighLevel = 3, "
         "VortaExternalTriggerOutMode_HoldLowLevel = 4"},
        {"VortaAlarmOutMode",
         "VortaAlarmOutMode_Disabled = 0, VortaAlarmOutMode_HighLevel = 1, VortaAlarmOutMode_LowLevel = 2, "
         "VortaAlarmOutMode_AcqState_HighLevel = 3, VortaAlarmOutMode_AcqState_LowLevel = 4"},
        {"VortaExternalQualifierInMode",
         "VortaExternalQualifierInMode_Disabled = 0, VortaExternalQualifierInMode_HighLevel = 1, "
         "VortaExternalQualifierInMode_LowLevel = 2"},
        {"VortaMfBatteryPowerControlItem",
         "VortaMfBatteryPowerControlItem_AutoPowerEnabled = 1, VortaMfBatteryPowerControlItem_AutoChargeEnabled = 2"},
        {"VortaTDCSettingsItem",
         "VortaTDCSettingsItem_Enabled = 1, VortaTDCSettingsItem_PulseCount = 2, VortaTDCSettingsItem_UseQualifier = "
         "4"},
        {"VortaAcquisitionCommand",
         "VortaAcquisitionCommand_Run = 4096, VortaAcquisitionCommand_OneShot = 4097, VortaAcquisitionCommand_Stop = "
         "4098, VortaAcquisitionCommand_Abort = 4099, VortaAcquisitionCommand_Pause = 4242, "
         "VortaAcquisitionCommand_ManualTrigger = 4239"},
        {"VortaHardwareElement",
         "VortaHardwareElement_Acq_Processor = 0, VortaHardwareElement_Acq_Amplifier = 1, "
         "VortaHardwareElement_Acq_System = 2, VortaHardwareElement_Ifm_Interface = 3, VortaHardwareElement_Ifm_System "
         "= 4, VortaHardwareElement_Ifm_Processor = 5, VortaHardwareElement_Acq_Digital1 = 6, "
         "VortaHardwareElement_Acq_Digital2 = 7, VortaHardwareElement_Acq_Digital3 = 8, "
         "VortaHardwareElement_Acq_Digital4 = 9, VortaHardwareElement_Acq_Analog1 = 10, "
         "VortaHardwareElement_Acq_Analog2 = 11, VortaHardwareElement_Ifm_Digital1 = 12, "
         "VortaHardwareElement_Ifm_Digital2 = 13, VortaHardwareElement_Ifm_Digital3 = 14, "
         "VortaHardwareElement_Ifm_Digital4 = 15, VortaHardwareElement_Ifm_Analog1 = 16, "
         "VortaHardwareElement_Ifm_Analog2 = 17"},
        {"VortaAgeStatus",
         "VortaAgeStatus_Nominal = 0, VortaAgeStatus_ReplaceSoon = 1, VortaAgeStatus_ReplaceNow = 2, "
         "VortaAgeStatus_Unknown = 3"},
        {"VortaChargeStatus",
         "VortaChargeStatus_Charging = 0, VortaChargeStatus_ChargeCompleted = 1, VortaChargeStatus_DisCharging = 2, "
         "VortaChargeStatus_Idle = 3"},
        {"VortaPowerSource",
         "VortaPowerSource_External = 0, VortaPowerSource_Battery = 1, VortaPowerSource_Undetermined = 2"},
        {"VortaExternalPowerStatus",
         "VortaExternalPowerStatus_Nominal = 0, VortaExternalPowerStatus_UnderRange = 1, "
         "VortaExternalPowerStatus_OverRange = 2, VortaExternalPowerStatus_ReversePolarity = 3, "
         "VortaExternalPowerStatus_BlownFuse = 4, VortaExternalPowerStatus_NotPresent = 5"},
        {"VortaPowerdownType",
         "VortaPowerdownType_Manual = 0, VortaPowerdownType_BatteryLow = 1, VortaPowerdownType_OverTemperature = 2, "
         "VortaPowerdownType_UnderVoltage = 3, VortaPowerdownType_OverVoltage = 4, VortaPowerdownType_Manual_OneMinute "
         "= 5, VortaPowerdownType_Reboot = 6, VortaPowerdownType_FormatReboot = 7"},
        {"VortaNetworkIDMethod",
         "VortaNetworkIDMethod_Fixed = 0, VortaNetworkIDMethod_DHCP = 1, VortaNetworkIDMethod_APIPA = 2, "
         "VortaNetworkIDMethod_RouterSollicitation = 3"},
        {"VortaNetworkConfigResult",
         "VortaNetworkConfigResult_Done = 0, VortaNetworkConfigResult_RebootRequired = 1, "
         "VortaNetworkConfigResult_Failed = 2, VortaNetworkConfigResult_NotSupported = 3"},
        {"VortaCommunicationStatus", "VortaCommunicationStatus_OK = 0, VortaCommunicationStatus_IPConflict = 1"},
        {"VortaRoutingType",
         "VortaRoutingType_End = 0, VortaRoutingType_Recorder = 1, VortaRoutingType_Channel = 3, "
         "VortaRoutingType_Module = 8, VortaRoutingType_Driver = 10, VortaRoutingType_Usr1 = 101, "
         "VortaRoutingType_Usr2 = 102, VortaRoutingType_Usr3 = 103"},
        {"VortaAcquisitionState",
         "VortaAcquisitionState_Idle = 0, VortaAcquisitionState_Run = 1, VortaAcquisitionState_OneShot = 2, "
         "VortaAcquisitionState_Stop = 3, VortaAcquisitionState_Prepared = 4, VortaAcquisitionState_Pause = 5"},
        {"VortaTriggerState",
         "VortaTriggerState_Idle = 0, VortaTriggerState_Armed = 1, VortaTriggerState_Triggered = 2, "
         "VortaTriggerState_Blocked = 3"},
        {"VortaCalPoint",
         "VortaCalPoint_Offset = 0, VortaCalPoint_Gain = 1, VortaCalPoint_OffsetGain = 2, VortaCalPoint_VarGain = 3, "
         "VortaCalPoint_ExcitationZero = 4, VortaCalPoint_ExcitationGain = 5, VortaCalPoint_BalanceZero = 6, "
         "VortaCalPoint_BalanceGain = 7, VortaCalPoint_Usr1 = 101, VortaCalPoint_Usr2 = 102, VortaCalPoint_Usr3 = 103, "
         "VortaCalPoint_Usr4 = 104, VortaCalPoint_Usr5 = 105, VortaCalPoint_Usr6 = 106, VortaCalPoint_Usr7 = 107, "
         "VortaCalPoint_Usr8 = 108, VortaCalPoint_Usr9 = 109"},
        {"VortaCalValue",
         "VortaCalValue_RefVoltage = 0, VortaCalValue_Usr1 = 101, VortaCalValue_Usr2 = 102, VortaCalValue_Usr3 = 103, "
         "VortaCalValue_Usr4 = 104, VortaCalValue_Usr5 = 105, VortaCalValue_Usr6 = 106, VortaCalValue_Usr7 = 107, "
         "VortaCalValue_Usr8 = 108, VortaCalValue_Usr9 = 109"},
        {"VortaCalStatus",
         "VortaCalStatus_OK = 0, VortaCalStatus_OutOfRange = 1, VortaCalStatus_NotSupported = 2, "
         "VortaCalStatus_NoAccess = 3"},
        {"VortaRecCommonSettingItem",
         "VortaRecCommonSettingItem_Name = 1, VortaRecCommonSettingItem_GroupName = 2, "
         "VortaRecCommonSettingItem_Enabled = 4, VortaRecCommonSettingItem_SampleWidth = 8"},
        {"VortaSweepSettingItem",
         "VortaSweepSettingItem_SweepLength = 1, VortaSweepSettingItem_TriggerPosition = 2, "
         "VortaSweepSettingItem_Delay = 4, VortaSweepSettingItem_Mode = 8, VortaSweepSettingItem_SweepCountEnabled = "
         "16, VortaSweepSettingItem_SweepCount = 32, VortaSweepSettingItem_SlowSweepLength = 64, "
         "VortaSweepSettingItem_SlowTriggerPosition = 128, VortaSweepSettingItem_SweepStretchEnabled = 256"},
        {"VortaSweepMode", "VortaSweepMode_Normal = 0, VortaSweepMode_PreTrigger = 1, VortaSweepMode_Delayed = 2"},
        {"VortaTimebaseSettingItem",
         "VortaTimebaseSettingItem_HighFrequency = 1, VortaTimebaseSettingItem_LowFrequency = 2, "
         "VortaTimebaseSettingItem_ClockSource = 4, VortaTimebaseSettingItem_ExtClockDiv = 8"},
        {"VortaClockSource",
         "VortaClockSource_Internal = 0, VortaClockSource_ExternalA = 1, VortaClockSource_ExternalB = 2"},
        {"VortaTriggerBusSettingItem",
         "VortaTriggerBusSettingItem_MasterSlaveBusMode = 1, VortaTriggerBusSettingItem_TriggerBus1Mode = 2, "
         "VortaTriggerBusSettingItem_TriggerBus2Mode = 4, VortaTriggerBusSettingItem_TriggerBus3Mode = 8, "
         "VortaTriggerBusSettingItem_ExternalTriggerIn = 16, VortaTriggerBusSettingItem_ExternalTriggerOut = 32, "
         "VortaTriggerBusSettingItem_AutoTriggerEnabled = 64, VortaTriggerBusSettingItem_AlarmOutEnabled = 128"},
        {"VortaTriggerBusMode",
         "VortaTriggerBusMode_Disabled = 0, VortaTriggerBusMode_Transmit = 1, VortaTriggerBusMode_Receive = 2, "
         "VortaTriggerBusMode_Transceive = 3"},
        {"VortaRecInfoSettingItem",
         "VortaRecInfoSettingItem_PhysName = 1, VortaRecInfoSettingItem_SerialNumber = 2, VortaRecInfoSettingItem_Type "
         "= 4, VortaRecInfoSettingItem_SoftwareVersion = 8"},
        {"VortaRecStorageSettingItem",
         "VortaRecStorageSettingItem_StorageMode = 1, VortaRecStorageSettingItem_RecordingMode = 2, "
         "VortaRecStorageSettingItem_RecordingTimeHistory = 4, VortaRecStorageSettingItem_PostTriggerRecordingTime = "
         "8"},
        {"VortaStorageMode",
         "VortaStorageMode_None = 0, VortaStorageMode_Sweeps = 1, VortaStorageMode_Continuous = 2, "
         "VortaStorageMode_Dual = 3, VortaStorageMode_ABASweep = 4"},
        {"VortaRecordingMode",
         "VortaRecordingMode_StopOnFull = 0, VortaRecordingMode_CircularRecording = 1, "
         "VortaRecordingMode_LimitedRecording = 2, VortaRecordingMode_StopOnTrigger = 3"},
        {"VortaCalibrationSettingItem",
         "VortaCalibrationSettingItem_CalibrationDate = 1, VortaCalibrationSettingItem_VerificationDate = 2, "
         "VortaCalibrationSettingItem_CalibrationLab = 4, VortaCalibrationSettingItem_VerificationLab = 8"},
        {"VortaScSettingItem",
         "VortaScSettingItem_Mode = 1, VortaScSettingItem_Enabled = 2, VortaScSettingItem_Name = 4, "
         "VortaScSettingItem_PrimaryColor = 8, VortaScSettingItem_SecondaryColor = 16, VortaScSettingItem_ScType = 32, "
         "VortaScSettingItem_UserNote1 = 64, VortaScSettingItem_UserNote2 = 128, VortaScSettingItem_UserNote3 = 256, "
         "VortaScSettingItem_UserNote4 = 512"},
        {"VortaScMode",
         "VortaScMode_Differential = 0, VortaScMode_Bridge = 1, VortaScMode_Icp = 2, VortaScMode_ThermoCouple = 3, "
         "VortaScMode_BasicSensor = 4, VortaScMode_Charge = 5"},
        {"VortaScCouplingItem",
         "VortaScCouplingItem_InCpl = 1, VortaScCouplingItem_SigCpl = 2, VortaScCouplingItem_Period = 4, "
         "VortaScCouplingItem_RefLevel = 8, VortaScCouplingItem_Impedance = 16, VortaScCouplingItem_InputCapacityLow = "
         "32, VortaScCouplingItem_InputCapacityHigh = 64"},
        {"VortaInputCoupling",
         "VortaInCpl_SingleEndedPositive = 0, VortaInCpl_SingleEndedNegative = 1, VortaInCpl_Differential = 2, "
         "VortaInCpl_Current = 3, VortaInCpl_FloatingDifferential = 4"},
        {"VortaSignalCoupling",
         "VortaSigCpl_GND = 0, VortaSigCpl_DC = 1, VortaSigCpl_AC = 2, VortaSigCpl_DC_RMS = 3, VortaSigCpl_AC_RMS = 4, "
         "VortaSigCpl_DC_Frequency = 5, VortaSigCpl_AC_Frequency = 6, VortaSigCpl_DC_TrueRMS = 7, "
         "VortaSigCpl_AC_TrueRMS = 8, VortaSigCpl_DC_ExternalProbe = 9, VortaSigCpl_AC_ExternalProbe = 10, "
         "VortaSigCpl_Reference = 11, VortaSigCpl_ZeroReset = 12, VortaSigCpl_SinglePrecision = 13, "
         "VortaSigCpl_DoublePrecision = 14, VortaSigCpl_QuadPrecision = 15, VortaSigCpl_Charge = 16"},
        {"VortaScUserScalingItem",
         "VortaScUserScalingItem_Multiplier = 1, VortaScUserScalingItem_Offset = 2, VortaScUserScalingItem_UserUnits = "
         "4"},
        {"VortaScInputRangeItem",
         "VortaScInputRangeItem_Upper = 1, VortaScInputRangeItem_Lower = 2, VortaScInputRangeItem_ActUpper = 4, "
         "VortaScInputRangeItem_ActLower = 8, VortaScInputRangeItem_Span = 16, VortaScInputRangeItem_Offset = 32, "
         "VortaScInputRangeItem_Gain = 64, VortaScInputRangeItem_VariableGain = 128"},
        {"VortaScFilterItem",
         "VortaScFilterItem_Type = 1, VortaScFilterItem_Mode = 2, VortaScFilterItem_Ratio = 4, "
         "VortaScFilterItem_Frequency = 8, VortaScFilterItem_RatioLow = 16, VortaScFilterItem_FrequencyLow = 32"},
        {"VortaFilterType",
         "VortaFilterType_Bessel = 0, VortaFilterType_Butterworth = 1, VortaFilterType_Elliptic = 2, "
         "VortaFilterType_FIR = 3, VortaFilterType_IIR = 4, VortaFilterType_Wideband = 5, VortaFilterType_Bessel_AA = "
         "6, VortaFilterType_Butterworth_AA = 7, VortaFilterType_SigmaDeltaWB = 8, VortaFilterType_SigmaDelta = 9, "
         "VortaFilterType_BandPass = 10"},
        {"VortaFilterMode", "VortaFilterMode_Tracking = 0, VortaFilterMode_Fixed = 1"},
        {"VortaScExcitationItem",
         "VortaScExcitationItem_Enable = 1, VortaScExcitationItem_Type = 2, VortaScExcitationItem_Voltage = 4, "
         "VortaScExcitationItem_Current = 8"},
        {"VortaExcitationType",
         "VortaExcitationType_Voltage = 0, VortaExcitationType_Voltage_Sense = 1, VortaExcitationType_Current = 2, "
         "VortaExcitationType_Voltage_Strobed = 3, VortaExcitationType_Voltage_Sense_Strobed = 4, "
         "VortaExcitationType_Current_Strobed = 5"},
        {"VortaScBrSetupItem", "VortaScBrSetupItem_Sensitivity = 1, VortaScBrSetupItem_CompletionType = 2"},
        {"VortaCompletionType",
         "VortaCompletionType_Quarter = 0, VortaCompletionType_Half = 1, VortaCompletionType_Full = 2, "
         "VortaCompletionType_QuarterAuto = 3"},
        {"VortaScBrCalItem",
         "VortaScBrCalItem_InternalShuntUsed = 1, VortaScBrCalItem_ShuntValue = 2, VortaScBrCalItem_CalSource = 4, "
         "VortaScBrCalItem_Deflection = 8, VortaScBrCalItem_AutoCal = 16, VortaScBrCalItem_GroupCalSel = 32, "
         "VortaScBrCalItem_Status = 64"},
        {"VortaCalibrationSource", "VortaCalibrationSource_Positive = 0, VortaCalibrationSource_Negative = 1"},
        {"VortaCalibrationStatus",
         "VortaCalibrationStatus_NotCalibrated = 0, VortaCalibrationStatus_Calibrated = 1, VortaCalibrationStatus_Busy "
         "= 2, VortaCalibrationStatus_Error = 3, VortaCalibrationStatus_NoShuntDeflection = 4, "
         "VortaCalibrationStatus_NotImplemented = 5"},
        {"VortaScBrBalancingItem",
         "VortaScBrBalancingItem_AutoBal = 1, VortaScBrBalancingItem_BalValue = 2, VortaScBrBalancingItem_GroupBalSel "
         "= 4, VortaScBrBalancingItem_Status = 8"},
        {"VortaBalanceStatus",
         "VortaBalanceStatus_NotBalanced = 0, VortaBalanceStatus_Balanced = 1, VortaBalanceStatus_Restored = 2, "
         "VortaBalanceStatus_Busy = 3, VortaBalanceStatus_Error = 4, VortaBalanceStatus_Overload = 5, "
         "VortaBalanceStatus_NoFactoryCal = 6, VortaBalanceStatus_NotImplemented = 7"},
        {"VortaChannelNoteSettingItem", "VortaChannelNoteSettingItem_UserNote = 1"},
        {"VortaTriggerSettingItem",
         "VortaTriggerSettingItem_Mode = 1, VortaTriggerSettingItem_PrimaryLevel = 2, "
         "VortaTriggerSettingItem_SecondaryLevel = 4, VortaTriggerSettingItem_Direction = 8, "
         "VortaTriggerSettingItem_Hysteresis = 16, VortaTriggerSettingItem_DeltaWindowEnabled = 32, "
         "VortaTriggerSettingItem_DeltaWindow = 64, VortaTriggerSettingItem_ChannelSelect = 128"},
        {"VortaTriggerMode",
         "VortaTriggerMode_Off = 0, VortaTriggerMode_Basic = 1, VortaTriggerMode_Dual = 2, VortaTriggerMode_Window = "
         "3, VortaTriggerMode_DualWindow = 4, VortaTriggerMode_Sequential = 5, VortaTriggerMode_BasicQualifier = 6, "
         "VortaTriggerMode_DualQualifier = 7"},
        {"VortaTriggerDirection", "VortaTriggerDirection_RisingEdge = 0, VortaTriggerDirection_FallingEdge = 1"},
        {"VortaPulseDetectorItem", "VortaPulseDetectorItem_Mode = 1, VortaPulseDetectorItem_Window = 2"},
        {"VortaPulseDetectorMode",
         "VortaPulseDetectorMode_Disabled = 0, VortaPulseDetectorMode_Detect = 1, VortaPulseDetectorMode_Reject = 2"},
        {"VortaRepeatTimersItem",
         "VortaRepeatTimersItem_Mode = 1, VortaRepeatTimersItem_WindowStart = 2, VortaRepeatTimersItem_WindowWidth = "
         "4, VortaRepeatTimersItem_EventHoldOffTime = 8, VortaRepeatTimersItem_EventOccurrences = 16"},
        {"VortaTimerMode",
         "VortaTimerMode_Disabled = 0, VortaTimerMode_Less = 1, VortaTimerMode_More = 2, VortaTimerMode_Between = 3, "
         "VortaTimerMode_NotBetween = 4"},
        {"VortaAlarmSettingItem",
         "VortaAlarmSettingItem_Mode = 1, VortaAlarmSettingItem_PrimaryLevel = 2, VortaAlarmSettingItem_SecondaryLevel "
         "= 4, VortaAlarmSettingItem_Direction = 8, VortaAlarmSettingItem_ChannelSelect = 16"},
        {"VortaAlarmMode", "VortaAlarmMode_Off = 0, VortaAlarmMode_Basic = 1, VortaAlarmMode_Dual = 2"},
        {"VortaChInfoSettingItem",
         "VortaChInfoSettingItem_PhysName = 1, VortaChInfoSettingItem_SerialNumber = 2, VortaChInfoSettingItem_Type = "
         "4, VortaChInfoSettingItem_SoftwareVersion = 8"},
        {"VortaScThermoCoupleItem", "VortaScThermoCoupleItem_Type = 1, VortaScThermoCoupleItem_Scale = 2"},
        {"VortaThermoCoupleType",
         "VortaThermoCoupleType_J = 0, VortaThermoCoupleType_K = 1, VortaThermoCoupleType_N = 2, "
         "VortaThermoCoupleType_T = 3, VortaThermoCoupleType_E = 4, VortaThermoCoupleType_S = 5, "
         "VortaThermoCoupleType_R = 6, VortaThermoCoupleType_B = 7, VortaThermoCoupleType_C = 8, "
         "VortaThermoCoupleType_PT100 = 100, VortaThermoCoupleType_PT1000 = 101, VortaThermoCoupleType_PT10 = 102, "
         "VortaThermoCoupleType_PT500 = 103, VortaThermoCoupleType_PT2000 = 104"},
        {"VortaThermoCoupleScale",
         "VortaThermoCoupleScale_Kelvin = 0, VortaThermoCoupleScale_Celcius = 1, VortaThermoCoupleScale_Fahrenheit = "
         "2"},
        {"VortaTestSignalItem",
         "VortaTestSignalItem_Type = 1, VortaTestSignalItem_Mode = 2, VortaTestSignalItem_Frequency = 4, "
         "VortaTestSignalItem_Amplitude = 8, VortaTestSignalItem_Offset = 16"},
        {"VortaTestSignalType",
         "VortaTestSignalType_SineWave = 0, VortaTestSignalType_Square = 1, VortaTestSignalType_Triangle = 2, "
         "VortaTestSignalType_SawTooth = 3, VortaTestSignalType_DC = 4"},
        {"VortaTestSignalMode",
         "VortaTestSignalMode_Bypass = 0, VortaTestSignalMode_Fixed = 1, VortaTestSignalMode_Tracking = 2"},
        {"VortaChPowerControlItem",
         "VortaChPowerControlItem_AmplifierPower = 1, VortaChPowerControlItem_AmplifierOutEnable = 2, "
         "VortaChPowerControlItem_PowerStatus = 4"},
        {"VortaChPowerStatus",
         "VortaChPowerStatus_PowerOff = 0, VortaChPowerStatus_NoSignal = 1, VortaChPowerStatus_WarmingUp = 2, "
         "VortaChPowerStatus_BatteryLow = 3, VortaChPowerStatus_PowerOK = 4, VortaChPowerStatus_ThermalShutdown = 5"},
        {"VortaChannelDataType",
         "VortaChannelDataType_Bool = 0, VortaChannelDataType_Signed = 1, VortaChannelDataType_Unsigned = 2"},
        {"VortaMoniTgMode",
         "VortaMoniTgMode_FreeRunning = 0, VortaMoniTgMode_TriggerOnly = 1, VortaMoniTgMode_TriggerOrStabilizer = 3, "
         "VortaMoniTgMode_TriggerOrTimeout = 5, VortaMoniTgMode_TriggerOrStabilizerOrTimeout = 7"},
        {"VortaMoniDataMode", "VortaMoniDataMode_MinMax = 0, VortaMoniDataMode_OneOutOfN = 1"},
        {"VortaSampleWidth", ""},
        {"VortaBatteryRelearnStatus", ""},
        {"VortaTestCommand", ""},
        {"VortaTestDataCommand", ""},
        {"VortaISCSISettings", ""},
        {"VortaEBSettingItem", ""},
        {"VortaDESettingItem", ""},
        {"VortaDETriggerMode", ""},
        {"VortaDEAlarmMode", ""},
        {"VortaDigitalIOSettingItem", ""},
        {"VortaIScsiStatus", ""},
        {"VortaNetworkSelect", ""},
        {"VortaDhcpTimeout", ""},
        {"VortaMoniTgSource", ""},
        {"VortaFanID", ""},
        {"VortaChPowerSettings", ""},
        {"VortaConnectionMode", ""},
        {"VortaTimerCounterMode", ""},
        {"VortaResetMode", ""},
        {"VortaPullUpResistor", ""},
        {"VortaTC_CommonSettings", ""},
        {"VortaTC_TimerCounterSettings", ""},
        {"VortaTC_TimerCounterPinsSettings", ""},
        {"VortaTC_UserScalingSettings", ""},
        {"VortaTC_InputRangeSettings", ""},
        {"VortaTC_InfoSettings", ""},
        {"VortaTC_TriggerSettings", ""},
        {"VortaTC_AlarmSettings", ""},
        {"VortaChannelType", ""},
        {"VortaExternalClockTestItem", ""},
        {"VortaExternalClockTestMode", ""},
        {"VortaExternalClockTestFrequency", ""},
        {"VortaFrontendLinkStatus", ""},
        {"VortaSensorSettingItem", ""},
        {"VortaSensorType", ""},
        {"VortaTEDSStatus", ""},
        {"VortaSensorDataSource", ""},
        {"VortaLinearizationType", ""},
        {"VortaCalWriteStatus", ""},
        {"VortaDataCorrectionItem", ""},
        {"VortaDigitalIOMode", ""},
        {"VortaNetworkTestMode", ""},
    };
    // The rows are not sorted by name, so a search has to go through them one by one; a binary
    // search would miss entries. Inside a row the members are not sorted by value either:
    // VortaAcquisitionCommand lists Pause, 4242, before ManualTrigger, 4239, and VortaSettingType
    // puts FILENAME, 15, after UI8, 21. Match members by name, and do not take the last one for
    // the largest.
    return v;
}

// Describes 17 interfaces, 13 dual and 4 for events, function by function. The parameter texts are
// complete only together with Groups(), which supplies the values behind @set and @get. For id 5
// of IDrvCtrlRecorder, "Mask: long, @get Sweep" leads to the row IDrvCtrlRecorder, Sweep. Its 8
// values become 8 outputs, each with a conflict after it, which with Mask makes 17 parameters,
// beginning Mask, SweepLength, LengthConflict, TriggerPosition, PositionConflict.
inline const std::vector<Interface>& Interfaces() {
    // Events write out their values and do not refer to a group, because their names can differ:
    // the group BatteryPower has AutoPowerEnabled, and its event has bAutoPowerEnabled with
    // iAutoPowerEnabledConflict. A change to a group therefore has to be made in the event by
    // hand. The trigger level, user note and calibration methods are written out as well and have
    // no row in Groups(). Names of leading parameters also vary, Mask in one row and MaskBit in
    // another, and are kept as the lists have them.
    static const std::vector<Interface> v = {
        {"IDrvConfigurationMonitor",
         0x038C,
         kDual,
         "IDispatch",
         {
             {1, "PollForMainframes", kFunc, ""},
             {2, "RequestConnectionStatus", kFunc,
              "NameOrAddress: BSTR, out UserName: BSTR, out WorkstationName: BSTR, out IsConnected: VARIANT_BOOL"},
             {3, "RequestMainFrameInfo", kFunc, "NameOrAddress: BSTR, NestingDepth: long, retval ConfigString: BSTR"},
             {4, "RequestCurrentVersion", kFunc,
              "out lMajorVersion: long, out lMinorVersion: long, out lBuidNumber: long"},
             {5, "RequestFirmwareVersion", kFunc,
              "NameOrAddress: BSTR, out lMajorVersion: long, out lMinorVersion: long, out lBuidNumber: long"},
             {6, "CompatibleVersions", kFunc, "NameOrAddress: BSTR, retval bIsCompatible: VARIANT_BOOL"},
             {7, "RequestMainframeType", kFunc, "NameOrAddress: BSTR, out Type: BSTR"},
             {8, "Reboot", kFunc, "NameOrAddress: BSTR, Password: BSTR"},
             {9, "EnabledOfflineMode", kFunc, ""},
             {10, "GetCommunicationPort", kFunc, "NameOrIPAddress: BSTR, out Port: long"},
             {11, "GetCommunicationAddress", kFunc, "out IPAddress: BSTR"},
         }},
        {"IDrvConfigurationMonitorEx",
         0x03C0,
         kDual,
         "IDrvConfigurationMonitor",
         {
             {12, "DriverID", kGet, "retval pVal: BSTR"},
             {13, "GetMainframe", kFunc, "ArgumentsXML: BSTR, out IPAddress: IDrvCtrlMainFrame*"},
             {14, "ConnectionInfoSupported", kGet, "retval pVal: VARIANT_BOOL"},
             {15, "GetConnectionInfo", kFunc,
              "Parent: IUnknown*, in/out ArgumentsXML: BSTR, out Cancelled: VARIANT_BOOL"},
             {16, "GetMainframeInformation", kFunc, "XML: BSTR, out Address: BSTR"},
             {17, "IsSameMainframe", kFunc,
              "CtrlMainframeArguments: BSTR, CfgMainframeArguments: BSTR, retval pVal: VARIANT_BOOL"},
             {18, "ConnectionProtocol", kGet, "retval pVal: ConnectionProtocolType"},
             {18, "ConnectionProtocol", kPut, "new value: ConnectionProtocolType"},
             {19, "ReplaceMainframe", kFunc,
              "OriginalArguments: BSTR, ReplacementArguments: BSTR, retval ResultArguments: BSTR"},
         }},
        {"_IDrvConfigurationMonitorEvents",
         0x038D,
         kEvents,
         "",
         {
             {1, "NewMainframe", kFunc, "Address: BSTR, Name: BSTR"},
             {2, "MainframeDisconnected", kFunc, "Address: BSTR, Name: BSTR"},
             {3, "MainframeOccupied", kFunc, "Address: BSTR, Name: BSTR, UserName: BSTR, WorkStation: BSTR"},
             {4, "MainframeFree", kFunc, "Address: BSTR, Name: BSTR"},
         }},
        {"IDrvFirmwareHelper",
         0x03CD,
         kDual,
         "IDispatch",
         {
             {1, "GetCurrentFirmwareFile", kFunc, "NameOrAddress: BSTR, retval FirmwareFile: BSTR"},
             {2, "GetFirmwareFile", kFunc,
              "NameOrAddress: BSTR, lMajorVersion: long, lMinorVersion: long, lBuidNumber: long, retval FirmwareFile: "
              "BSTR"},
             {3, "GetLatestCurrentFirmwareFile", kFunc, "NameOrAddress: BSTR, retval FirmwareFile: BSTR"},
             {4, "GetLatestFirmwareFile", kFunc,
              "NameOrAddress: BSTR, lMajorVersion: long, lMinorVersion: long, in/out lBuidNumber: long, retval "
              "FirmwareFile: BSTR"},
         }},
        {"IDrvNetworkCheck",
         0x03C1,
         kDual,
         "IDispatch",
         {
             {1, "GetSubnetOverlap", kFunc, "out strSubnet1: BSTR, out strSubnet2: BSTR, out bOverlap: VARIANT_BOOL"},
             {2, "ConfigureNetwork", kFunc,
              "UniqueIdentifier: BSTR, AddressingMethode: VortaNetworkIDMethod, Address: BSTR, SubnetMask: BSTR, out "
              "Result: VortaNetworkConfigResult"},
             {3, "UnconnectedNetworkConfigSupported", kGet, "retval pVal: VARIANT_BOOL"},
             {4, "GetSupportedNetworkAddressResolveMethods", kFunc,
              "UniqueIdentifier: BSTR, out SupportedResolveMethods: VARIANT"},
             {5, "CanIdentify", kGet, "retval pVal: VARIANT_BOOL"},
             {6, "StartIdentification", kFunc, "UniqueIdentifier: BSTR"},
             {7, "EndIdentification", kFunc, "UniqueIdentifier: BSTR"},
             {8, "GetConnectionStatus", kFunc, "UniqueIdentifier: BSTR, out Status: VortaCommunicationStatus"},
             {9, "GetConnectionInformation", kFunc,
              "Address: BSTR, out Speed: long, out PreferredSorvane: VARIANT_BOOL"},
         }},
        {"IImageLoader",
         0x03C3,
         kDual,
         "IDispatch",
         {
             {1, "GetMainframeInfo", kFunc, "out MainframeType: BSTR, out ModuleCount: long"},
             {2, "GetModuleImageCount", kFunc, "Module: long, out ImageCount: long"},
             {3, "GetModuleInfo", kFunc,
              "Module: long, Image: long, out SlotName: BSTR, out ModuleType: BSTR, out ImageName: BSTR, out Major: "
              "long, out Minor: long, out Build: long"},
             {4, "LoadModuleImage", kFunc,
              "nModule: long, Image: long, Major: long, Minor: long, Build: long, ImageStream: IUnknown*, out "
              "Progress: IImageLoaderProgress*"},
         }},
        {"IImageLoaderProgress",
         0x03C2,
         kDual,
         "IDispatch",
         {
             {0, "Completion", kGet, "retval pVal: long"},
             {0, "Completion", kPut, "new value: long"},
         }},
        {"IDrvCtrlMainFrame",
         0x038F,
         kDual,
         "IDispatch",
         {
             {1, "NumRecorders", kGet, "retval pVal: long"},
             {2, "Connect", kFunc,
              "Type: VortaConnectionType, Parameters: BSTR, UserName: BSTR, WorkstationName: BSTR, Password: BSTR"},
             {3, "Disconnect", kFunc, ""},
             {4, "Recorder", kGet, "Index: long, retval pVal: IDrvCtrlRecorder*"},
             {5, "SimultaneousPrepare", kFunc, ""},
             {6, "SimultaneousCancel", kFunc, ""},
             {7, "SimultaneousExecute", kFunc, ""},
             {8, "DebugMask", kGet, "retval pVal: VortaDriverDebugMask"},
             {8, "DebugMask", kPut, "new value: VortaDriverDebugMask"},
             {9, "ConfigurationString", kGet, "NestingDepth: long, retval pVal: BSTR"},
             {10, "SetCommonSettings", kFunc, "Mask: long, @set Common"},
             {11, "GetCommonSettings", kFunc, "Mask: long, @get Common"},
             {12, "GetCommonCapabilities", kFunc, "MaskBit: long, caps"},
             {13, "SetNetworkSettings", kFunc, "Mask: long, @set Network"},
             {14, "GetNetworkSettings", kFunc, "Mask: long, @get Network"},
             {15, "GetNetworkCapabilities", kFunc, "MaskBit: long, caps"},
             {16, "SetExtClockSettings", kFunc, "ClockSelect: VortaExtClockSelect, Mask: long, @set ExtClock"},
             {17, "GetExtClockSettings", kFunc, "ClockSelect: VortaExtClockSelect, Mask: long, @get ExtClock"},
             {18, "GetExtClockCapabilities", kFunc, "ClockSelect: VortaExtClockSelect, MaskBit: long, caps"},
             {19, "SetMasterTmbSettings", kFunc, "Mask: long, @set MasterTmb"},
             {20, "GetMasterTmbSettings", kFunc, "Mask: long, @get MasterTmb"},
             {21, "GetMasterTmbCapabilities", kFunc, "MaskBit: long, caps"},
             {22, "AllocateMessage", kFunc, "MessageCode: long, retval Command: IDrvCtrlCommand*"},
             {23, "SetInfoSettings", kFunc, "Mask: long, @set Info"},
             {24, "GetInfoSettings", kFunc, "Mask: long, @get Info"},
             {25, "GetInfoCapabilities", kFunc, "MaskBit: long, caps"},
             {26, "SetDiskSettings", kFunc, "Mask: long, @set Disk"},
             {27, "GetDiskSettings", kFunc, "Mask: long, @get Disk"},
             {28, "GetDiskCapabilities", kFunc, "MaskBit: long, caps"},
             {29, "SetCurrentRecording", kFunc, "RecordingTitle: BSTR"},
             {30, "RemoteStorageLocation", kGet, "retval pVal: BSTR"},
             {30, "RemoteStorageLocation", kPut, "new value: BSTR"},
             {31, "SetDefaultSettings", kFunc, "GuiMode: VortaGuiMode"},
             {32, "IsCommunicationActive", kFunc, "out pVal: VARIANT_BOOL"},
             {33, "GetCommunicationAddress", kFunc, "out bstrAddress: BSTR"},
             {34, "CreateRecording", kFunc, "pRecording: IDispatch*, bCreateStub: VARIANT_BOOL"},
             {35, "CloseRecording", kFunc, ""},
             {36, "SynchClocks", kFunc, ""},
             {37, "ResolveConflicts", kFunc, "Category: VortaResolveCategory"},
             {38, "SetTriggerIOSettings", kFunc, "Mask: long, @set TriggerIO"},
             {39, "GetTriggerIOSettings", kFunc, "Mask: long, @get TriggerIO"},
             {40, "GetTriggerIOCapabilities", kFunc, "MaskBit: long, caps"},
             {41, "DeleteLocalFile", kFunc, "RecordingName: BSTR, eDiskLocation: VortaDiskLocation"},
             {42, "CopyLocalFile", kFunc,
              "RecordingName: BSTR, PreferredBlockSize: long, eDiskLocation: VortaDiskLocation, retval DrvFileCopyJob: "
              "IDrvFileCopy*"},
             {43, "GetMainframeRecordingList", kFunc, "DiskLocation: VortaDiskLocation, retval xmlRecordingList: BSTR"},
             {44, "GetCurrentRecording", kFunc, "retval pRecording: IDispatch*"},
             {45, "SetBatteryPowerSettings", kFunc, "Mask: long, @set BatteryPower"},
             {46, "GetBatteryPowerSettings", kFunc, "Mask: long, @get BatteryPower"},
             {47, "GetBatteryPowerCapabilities", kFunc, "MaskBit: long, caps"},
             {48, "SetFrontPanelTypeInfo", kFunc,
              "MainframeType: VortaMainframeType, MainframeModel: VortaMainframeModel, FrontpanelType: "
              "VortaFrontpanelType, IsolationType: VortaIsolationType"},
             {49, "GetLocalFileInfo", kFunc, "RecordingName: BSTR, Location: VortaDiskLocation, out XMLText: BSTR"},
             {50, "ExternalSerialBus", kGet, "ModuleIndex: long, retval pVal: IDrvExternalSerialBus*"},
             {51, "ExternalSerialBusCount", kGet, "retval pVal: long"},
             {52, "SetupConfiguration", kGet, "retval pVal: BSTR"},
             {53, "RequestAllSettings", kFunc, ""},
             {54, "SetMaximumPostBytes", kFunc, "MaxBytes: long"},
             {55, "SetRecordingInfo", kFunc, "Year: long, YearDay: long, TimeOfDay: double"},
             {56, "OfflineSupported", kFunc, "out Supported: VARIANT_BOOL"},
             {57, "CommunicationPort", kGet, "retval Port: long"},
             {58, "SetTopDeadCenterSettings", kFunc, "Mask: long, @set TopDeadCenter"},
             {59, "GetTopDeadCenterSettings", kFunc, "Mask: long, @get TopDeadCenter"},
             {60, "GetTopDeadCenterCapabilities", kFunc, "MaskBit: long, caps"},
             {61, "RequestAlertsAndErrors", kFunc, ""},
             {62, "ClearAlertsAndErrors", kFunc, ""},
         }},
        {"_IDrvCtrlMainFrameEvents",
         0x0390,
         kEvents,
         "",
         {
             {1, "CommonSettingsChanged", kFunc,
              "Mask: long, Name: BSTR + NameConflict, Year: long + YearConflict, Day: long + DayConflict, Time: double "
              "+ TimeConflict, Password: BSTR + PasswordConflict"},
             {2, "CommonCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {3, "NetworkSettingsChanged", kFunc,
              "Mask: long, Networkname: BSTR + NetworkNameConflict, UseDHCP: VARIANT_BOOL + UseDHCPConflict, "
              "IPAddress: BSTR + IpAddressConflict, IpMask: BSTR + IpMaskConflict, DefaultGateway: BSTR + "
              "DefaultGatewayConflict, MacAddress: BSTR + MacAddressConflict"},
             {4, "NetworkCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {5, "ExtClockSettingsChanged", kFunc,
              "ClockSelect: VortaExtClockSelect, Mask: long, UnitsName: BSTR + UnitsNameConflict, UnitsScaling: double "
              "+ UnitsScalingConflict, ClockScaling: double + ClockScalingConflict, ClockOffset: double + "
              "ClockOffsetConflict"},
             {6, "ExtClockCapabilitiesChanged", kFunc, "ClockSelect: VortaExtClockSelect, MaskBit: long, caps"},
             {7, "MasterTmbSettingsChanged", kFunc,
              "Mask: long, Mode: VortaMasterTmbMode + ModeConflict, SyncSource: VortaMasterTmbSyncSource + "
              "SyncSourceConflict, SyncStatus: VortaMasterTmbSyncStatus + SyncStatusConflict, MasterSlaveMode: "
              "VortaMasterSlaveMode + MasterSlaveModeConflict"},
             {8, "MasterTmbCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {9, "InfoSettingsChanged", kFunc,
              "Mask: long, PhysicalName: BSTR + PhysicalNameConflict, SerialNumber: BSTR + SerialNumberConflict, Type: "
              "BSTR + TypeConflict, SoftwareVersion: BSTR + SoftwareVersionConflict"},
             {10, "InfoCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {11, "DiskSettingsChanged", kFunc,
              "Mask: long, Location: VortaDiskLocation + LocationConflict, Usage: VortaDiskUsage + UsageConflict, "
              "RecordingBaseName: BSTR + RecordingBaseNameConflict, RecordingIndex: long + RecordingIndexConflict, "
              "DiskStatus1: VortaLocalDiskStatus + DiskStatus1Conflict, DiskStatus2: VortaLocalDiskStatus + "
              "DiskStatus2Conflict, TotalLocalDiskSize1: double + TotalLocalDiskSize1Conflict, TotalLocalDiskSize2: "
              "double + TotalLocalDiskSize2Conflict"},
             {12, "DiskCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {13, "StorageActiveStateChanged", kFunc, "bActive: VARIANT_BOOL"},
             {14, "RecordingFileFinished", kFunc, "bstrFileName: BSTR"},
             {15, "Ping", kFunc, ""},
             {16, "FanInfoUpdate", kFunc,
              "lFanCount: long, FanID: VARIANT, CurrentSpeed: VARIANT, MaxFanSpeed: VARIANT, MinFanSpeed: VARIANT"},
             {17, "TemperatureUpdate", kFunc,
              "lTempCount: long, SlotNumber: VARIANT, HardwareElement: VARIANT, CurrentTemp: VARIANT, TargetTemp: "
              "VARIANT, WarningTemp: VARIANT, ShutDownTemp: VARIANT"},
             {18, "TriggerIOSettingsChanged", kFunc,
              "Mask: long, ExtTrigInMode: VortaExternalTriggerInMode + ExtTrigInModeConflict, ExtTrigOutMode: "
              "VortaExternalTriggerOutMode + ExtTrigOutModeConflict, AlarmMode: VortaAlarmOutMode + AlarmModeConflict, "
              "QualInMode: VortaExternalQualifierInMode + QualInModeConflict"},
             {19, "RecordingFileCreated", kFunc,
              "bstrFileName: BSTR, bstrFileDate: BSTR, bstrFileTime: BSTR, lSizeLow: long, lSizeHigh: long, "
              "eDiskLocation: VortaDiskLocation"},
             {20, "RecordingFileDeleted", kFunc, "bstrFileName: BSTR, eDiskLocation: VortaDiskLocation"},
             {21, "UpdateDiskStatus", kFunc, "TotalSpace: double, FreeSpace: double"},
             {22, "UpdateStorageMemoryUsed", kFunc, "UsedMemory: double"},
             {23, "AcquisitionDuration", kFunc, "DurationLow: long, DurationHigh: long"},
             {24, "BatteryControlSettingsChanged", kFunc,
              "nMask: long, bAutoPowerEnabled: VARIANT_BOOL + iAutoPowerEnabledConflict, bAutoChargeEnabled: "
              "VARIANT_BOOL + iAutoChargeEnabledConflict"},
             {25, "BatteryPowerStatusUpdate", kFunc,
              "iPosition: int, bBatteryPresent: VARIANT_BOOL, strName: BSTR, eAgeStatus: VortaAgeStatus, iCycleCount: "
              "int, eChargeStatus: VortaChargeStatus, iCurrent: int, iVoltage: int, iTemperature: int, "
              "iCapacityRemaining: int, iTotalCapacity: int"},
             {26, "SystemPowerStatusUpdate", kFunc,
              "iCapacityStatus: int, iOperationTime: int, ePowerSource: VortaPowerSource, eExternalPowerStatus: "
              "VortaExternalPowerStatus"},
             {27, "SystemPowerDownRequest", kFunc, "PowerDownReason: VortaPowerdownType"},
             {28, "MainframeControlAcquisitionRequest", kFunc, "Command: VortaAcquisitionCommand"},
             {29, "NewRecordingStartInfo", kFunc, "Year: long, YearDay: long, Time: double"},
             {30, "AcquisitionTimes", kFunc, "Seconds: double, ExternalA: double, ExternalB: double"},
             {31, "TopDeadCenterSettingsChanged", kFunc,
              "Mask: long, Enable: VARIANT_BOOL + EnableConflict, PulseSelect: long + PulseSelectConflict, "
              "UseQualifier: VARIANT_BOOL + UseQualifierConflict"},
             {32, "TopDeadCenterCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {33, "Module_Version_Error", kFunc, "Type: VortaNfyType, SlotNumber: long"},
             {34, "SCSI_Mode_Error", kFunc, "Type: VortaNfyType"},
             {35, "NetworkSpeed_Slow", kFunc, "Type: VortaNfyType, NetworkSpeed: long"},
             {36, "NetworkSpeed_Unknown", kFunc, "Type: VortaNfyType"},
             {37, "Invalid_SCSI_Disk", kFunc, "Type: VortaNfyType"},
             {38, "IP_Config_Error", kFunc, "Type: VortaNfyType"},
             {39, "OverTemperature_Error", kFunc,
              "Type: VortaNfyType, OneBasedSlotNumber: long, HardwareElement: VortaHardwareElement, Temperature: "
              "double"},
             {40, "UnderVoltage_Error", kFunc,
              "Type: VortaNfyType, OneBasedSlotNumber: long, HardwareElement: VortaHardwareElement, Voltage: double"},
             {41, "OverVoltage_Error", kFunc,
              "Type: VortaNfyType, OneBasedSlotNumber: long, HardwareElement: VortaHardwareElement, Voltage: double"},
             {42, "MainframeAlert", kFunc, "Type: VortaNfyType, ProblemID: long, ParameterList: VARIANT"},
             {43, "SettingsLoaded", kFunc, ""},
             {44, "SettingsRequestFinished", kFunc, ""},
         }},
        {"IDrvCtrlRecorder",
         0x0392,
         kDual,
         "IDispatch",
         {
             {1, "NumChannels", kGet, "retval pVal: long"},
             {2, "Channel", kGet, "Index: long, retval pVal: IDrvCtrlChannel*"},
             {3, "ControlAcquisition", kFunc, "Cmd: VortaAcquisitionCommand"},
             {4, "SetSweepSettings", kFunc, "Mask: long, @set Sweep"},
             {5, "GetSweepSettings", kFunc, "Mask: long, @get Sweep"},
             {6, "GetSweepCapabilities", kFunc, "MaskBit: long, caps"},
             {7, "AcquisitionState", kGet, "retval pVal: VortaAcquisitionState"},
             {8, "TriggerState", kGet, "retval pVal: VortaTriggerState"},
             {9, "ConfigurationString", kGet, "NestingDepth: long, retval pVal: BSTR"},
             {10, "SetCommonSettings", kFunc, "Mask: long, @set Common"},
             {11, "GetCommonSettings", kFunc, "Mask: long, @get Common"},
             {12, "GetCommonCapabilities", kFunc, "MaskBit: long, caps"},
             {13, "SetTimebaseSettings", kFunc, "Mask: long, @set Timebase"},
             {14, "GetTimebaseSettings", kFunc, "Mask: long, @get Timebase"},
             {15, "GetTimebaseCapabilities", kFunc, "MaskBit: long, caps"},
             {16, "SetTriggerBusSettings", kFunc, "MaskBit: long, @set TriggerBus"},
             {17, "GetTriggerBusSettings", kFunc, "MaskBit: long, @get TriggerBus"},
             {18, "GetTriggerBusCapabilities", kFunc, "MaskBit: long, caps"},
             {19, "SubscribeParameterData", kFunc, "ChannelMask: long, retval ppIntf: IDrvCtrlParameterData*"},
             {20, "SetInfoSettings", kFunc, "Mask: long, @set Info"},
             {21, "GetInfoSettings", kFunc, "Mask: long, @get Info"},
             {22, "GetInfoCapabilities", kFunc, "MaskBit: long, caps"},
             {23, "SetStorageSettings", kFunc, "Mask: long, @set Storage"},
             {24, "GetStorageSettings", kFunc, "Mask: long, @get Storage"},
             {25, "GetStorageCapabilities", kFunc, "MaskBit: long, caps"},
             {26, "ManualTrigger", kFunc, ""},
             {27, "SetDefaultSettings", kFunc, "GuiMode: VortaGuiMode"},
             {28, "NumEventChannels", kGet, "retval pVal: long"},
             {29, "EventChannel", kGet, "Index: long, retval pVal: IDrvCtrlEventChannel*"},
             {30, "NumCalibrationChannels", kGet, "retval pVal: long"},
             {31, "CalibrationChannel", kGet, "Index: long, retval pVal: IDrvCalibrationChannel*"},
             {32, "NumTimerCounterChannels", kGet, "retval pVal: long"},
             {33, "TimerCounterChannel", kGet, "Index: long, retval pVal: IDrvCtrlTimerCounterChannel*"},
             {34, "ReloadSettingsStarting", kFunc, ""},
             {35, "ReloadSettingsFinished", kFunc, ""},
             {36, "RequestAllSettings", kFunc, ""},
             {37, "SetCommonSettingsEx", kFunc, "Mask: long, @set CommonEx"},
             {38, "GetCommonSettingsEx", kFunc, "Mask: long, @get CommonEx"},
             {39, "GetCalibrationInfo", kFunc,
              "Mask: long, out CalibrationDate: DATE, out CalibrationDateConflict: long, out VerificationDate: DATE, "
              "out VerificationDateConflict: long, out CalibrationLab: BSTR, out CalibrationLabConflict: long, out "
              "VerificationLab: BSTR, out VerificationLabConflict: long"},
             {40, "SetCalibrationInfo", kFunc,
              "Mask: long, CalibrationDate: DATE, VerificationDate: DATE, CalibrationLab: BSTR, VerificationLab: BSTR"},
             {41, "SetTimebaseSettingsEx", kFunc, "Mask: long, @set TimebaseEx"},
             {42, "GetTimebaseSettingsEx", kFunc, "Mask: long, @get TimebaseEx"},
         }},
        {"_IDrvCtrlRecorderEvents",
         0x0393,
         kEvents,
         "",
         {
             {1, "SweepSettingsChanged", kFunc,
              "Mask: long, SweepLength: long + LengthConflict, TriggerPosition: double + PositionConflict, Delay: "
              "double + DelayConflict, Mode: VortaSweepMode + ModeConflict, SweepCountEnabled: VARIANT_BOOL + "
              "SweepCountEnabledConflict, SweepCount: long + SweepCountConflict, SlowSweepLength: long + "
              "SlowLengthConflict, SlowTriggerPosition: double + SlowPositionConflict"},
             {2, "SweepCapabilitiesChanged", kFunc, "Mask: long, caps"},
             {3, "AcquisitionStateChanged", kFunc, "State: VortaAcquisitionState"},
             {4, "TriggerStateChanged", kFunc,
              "State: VortaTriggerState, TriggerCount: long, WasBlocked: VARIANT_BOOL"},
             {5, "CommonSettingsChanged", kFunc,
              "Mask: long, Name: BSTR + NameConflict, GroupName: BSTR + GroupNameConflict, Enabled: VARIANT_BOOL + "
              "EnabledConflict"},
             {6, "CommonCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {7, "TimebaseSettingsChanged", kFunc,
              "Mask: long, HighSamplingFrequency: double + HighSamplingFrequencyConflict, LowSamplingFrequency: double "
              "+ LowSamplingFrequencyConflict, ClkSource: VortaClockSource + ClkSourceConflict, ExtClockDivider: long "
              "+ ExtClockDividerConflict"},
             {8, "TimebaseCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {9, "TriggerBusSettingsChanged", kFunc,
              "MaskBit: long, MasterSlaveBusMode: VortaTriggerBusMode + MasterSlaveBusModeConflict, TriggerBus1Mode: "
              "VortaTriggerBusMode + TriggerBus1ModeConflict, TriggerBus2Mode: VortaTriggerBusMode + "
              "TriggerBus2ModeConflict, TriggerBus3Mode: VortaTriggerBusMode + TriggerBus3ModeConflict, "
              "ExternalTriggerInEnabled: VARIANT_BOOL + ExternalTriggerInEnabledConflict, ExternalTriggerOutEnabled: "
              "VARIANT_BOOL + ExternalTriggerOutEnabledConflict, AutoTriggerEnabled: VARIANT_BOOL + "
              "AutoTriggerEnabledConflict, AlarmOutEnabled: VARIANT_BOOL + AlarmOutEnabledConflict"},
             {10, "TriggerBusCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {11, "InfoSettingsChanged", kFunc,
              "Mask: long, PhysicalName: BSTR + PhysicalNameConflict, SerialNumber: BSTR + SerialNumberConflict, Type: "
              "BSTR + TypeConflict, SoftwareVersion: BSTR + SoftwareVersionConflict"},
             {12, "InfoCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {13, "StorageSettingsChanged", kFunc,
              "Mask: long, StorageMode: VortaStorageMode + StorageModeConflict, RecordingMode: VortaRecordingMode + "
              "RecordingModeConflict, RecordingTimeHistory: double + RecordingTimeHistoryConflict, "
              "PostTriggerRecordingTime: double + PostTriggerRecordingTimeConflict"},
             {14, "StorageCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {15, "UpdateAcquisitionMemoryStatus", kFunc,
              "MemoryStatus: double, TriggerMissed: VARIANT_BOOL, ContinuousSuspended: VARIANT_BOOL"},
             {16, "AcquisitionCommandAccepted", kFunc, ""},
             {17, "SettingsLoaded", kFunc, ""},
             {18, "SettingsRequestFinished", kFunc, ""},
         }},
        {"IDrvCtrlChannel",
         0x0396,
         kDual,
         "IDispatch",
         {
             {1, "SetScCommonSettings", kFunc, "Mask: long, @set ScCommon"},
             {2, "GetScCommonSettings", kFunc, "Mask: long, @get ScCommon"},
             {3, "GetScCommonCapabilities", kFunc, "MaskBit: long, caps"},
             {4, "SetScCouplingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScCoupling"},
             {5, "GetScCouplingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScCoupling"},
             {6, "GetScCouplingCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {7, "PropertyItem", kGet, "Name: BSTR, retval pVal: VARIANT"},
             {7, "PropertyItem", kPut, "Name: BSTR, new value: VARIANT"},
             {8, "SetScUserScalingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScUserScaling"},
             {9, "GetScUserScalingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScUserScaling"},
             {10, "GetScUserScalingCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {11, "SetScInputRangeSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScInputRange"},
             {12, "GetScInputRangeSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScInputRange"},
             {13, "GetScInputRangeCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {17, "SetScFilterSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScFilter"},
             {18, "GetScFilterSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScFilter"},
             {19, "GetScFilterCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {20, "SetScExcitationSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScExcitation"},
             {21, "GetScExcitationSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScExcitation"},
             {22, "GetScExcitationCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {23, "SetScBridgeSetupSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScBridgeSetup"},
             {24, "GetScBridgeSetupSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScBridgeSetup"},
             {25, "GetScBridgeSetupCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {26, "SetScBridgeCalibrationSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScBridgeCalibration"},
             {27, "GetScBridgeCalibrationSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScBridgeCalibration"},
             {28, "GetScBridgeCalibrationCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {29, "SetScBridgeBalancingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @set ScBridgeBalancing"},
             {30, "GetScBridgeBalancingSettings", kFunc, "ScMode: VortaScMode, Mask: long, @get ScBridgeBalancing"},
             {31, "GetScBridgeBalancingCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {32, "ConfigurationString", kGet, "NestingDepth: long, retval pVal: BSTR"},
             {36, "SetUserNote", kFunc, "Mask: long, Index: long, Note: BSTR"},
             {37, "GetUserNote", kFunc, "Mask: long, Index: long, out Note: BSTR, out NoteConflict: long"},
             {38, "SetTriggerLevels", kFunc,
              "Mask: long, TriggerMode: VortaTriggerMode, PrimaryLevel: double, SecondaryLevel: double, Direction: "
              "VortaTriggerDirection, Hysteresis: double, DeltaTimeTriggerWindowEnabled: VARIANT_BOOL, "
              "DeltaTimeTriggerWindow: double, ChannelSelect: long"},
             {39, "GetTriggerLevels", kFunc,
              "Mask: long, out TriggerMode: VortaTriggerMode, out ModeConflict: long, out PrimaryLevel: double, out "
              "PrimaryLevelConflict: long, out SecondaryLevel: double, out SecondaryLevelConflict: long, out "
              "Direction: VortaTriggerDirection, out DirectionConflict: long, out Hysteresis: double, out "
              "HysteresisConflict: long, out DeltaTimeTriggerWindowEnabled: VARIANT_BOOL, out "
              "DeltaTimeTriggerWindowEnabledConflict: long, out DeltaTimeTriggerWindow: double, out "
              "DeltaTimeTriggerWindowConflict: long, out ChannelSelect: long, out ChannelSelectConflict: long"},
             {40, "GetTriggerLevelsCapabilities", kFunc, "MaskBit: long, caps"},
             {41, "GetCalibrationInfo", kFunc,
              "Mask: long, out CalibrationDate: DATE, out CalibrationDateConflict: long, out VerificationDate: DATE, "
              "out VerificationDateConflict: long, out CalibrationLab: BSTR, out CalibrationLabConflict: long, out "
              "VerificationLab: BSTR, out VerificationLabConflict: long"},
             {42, "SetCalibrationInfo", kFunc,
              "Mask: long, CalibrationDate: DATE, VerificationDate: DATE, CalibrationLab: BSTR, VerificationLab: BSTR"},
             {43, "GetCalibrationInformationCapabilities", kFunc, "MaskBit: long, caps"},
             {44, "SetPulseDetectorSettings", kFunc, "Mask: long, @set PulseDetector"},
             {45, "GetPulseDetectorSettings", kFunc, "Mask: long, @get PulseDetector"},
             {46, "GetPulseDetectorCapabilities", kFunc, "MaskBit: long, caps"},
             {47, "SetRepeatTimersSettings", kFunc, "Mask: long, @set RepeatTimers"},
             {48, "GetRepeatTimersSettings", kFunc, "Mask: long, @get RepeatTimers"},
             {49, "GetRepeatTimersCapabilities", kFunc, "MaskBit: long, caps"},
             {50, "SubscribeMonitorData", kFunc,
              "MMPairsPerBuffer: long, TimePerBuffer: double, TgMode: VortaMoniTgMode, TimeShift: double, MonitorMode: "
              "VortaMoniDataMode, ReductionFactor: long, retval ppIntf: IDrvCtrlMonitorData*"},
             {51, "SetAlarmSettings", kFunc, "Mask: long, @set Alarm"},
             {52, "GetAlarmSettings", kFunc, "Mask: long, @get Alarm"},
             {53, "GetAlarmCapabilities", kFunc, "MaskBit: long, caps"},
             {54, "CalPoint", kGet, "Index: VortaCalPoint, retval ppVal: IDrvCtrlCalPoint*"},
             {55, "CalValue", kGet, "Index: VortaCalValue, retval pVal: double"},
             {55, "CalValue", kPut, "Index: VortaCalValue, new value: double"},
             {56, "GetAverageADC", kFunc, "retval pVal: double"},
             {57, "CalibrationMode", kGet, "retval pVal: VARIANT_BOOL"},
             {57, "CalibrationMode", kPut, "new value: VARIANT_BOOL"},
             {58, "SetInfoSettings", kFunc, "Mask: long, @set Info"},
             {59, "GetInfoSettings", kFunc, "Mask: long, @get Info"},
             {60, "GetInfoCapabilities", kFunc, "MaskBit: long, caps"},
             {61, "GetSnapshot", kFunc, "NumSamples: long, out Samples: VARIANT, out Y0: double, out YStep: double"},
             {62, "StartAutoBalance", kFunc, ""},
             {63, "StartAutoCalibrate", kFunc, ""},
             {64, "ShuntResistorActive", kGet, "retval Active: VARIANT_BOOL"},
             {64, "ShuntResistorActive", kPut, "new value: VARIANT_BOOL"},
             {65, "SetScThermoCoupleSettings", kFunc, "Mode: VortaScMode, Mask: long, @set ScThermoCouple"},
             {66, "GetScThermoCoupleSettings", kFunc, "Mode: VortaScMode, Mask: long, @get ScThermoCouple"},
             {67, "GetScThermoCoupleCapabilities", kFunc, "ScMode: VortaScMode, MaskBit: long, caps"},
             {68, "GetTestSignalCapabilities", kFunc, "MaskBit: long, caps"},
             {69, "SetTestSignalSettings", kFunc, "Mask: long, @set TestSignal"},
             {70, "GetTestSignalSettings", kFunc, "Mask: long, @get TestSignal"},
             {71, "GetPowerControlSettings", kFunc, "Mask: long, @get PowerControl"},
             {72, "SetPowerControlSettings", kFunc, "MaskBit: long, @set PowerControl"},
             {73, "GetPowerControlCapabilities", kFunc, "MaskBit: long, caps"},
             {74, "GetDataConfiguration", kFunc, "out StartBit: long, out Width: long, out Type: VortaChannelDataType"},
             {75, "SetScCommonSettingsEx", kFunc, "Mask: long, @set ScCommonEx"},
             {76, "GetScCommonSettingsEx", kFunc, "Mask: long, @get ScCommonEx"},
         }},
        {"_IDrvCtrlChannelEvents",
         0x0397,
         kEvents,
         "",
         {
             {1, "CommonScSettingsChanged", kFunc,
              "Mask: long, Mode: VortaScMode + ModeConflict, Enabled: VARIANT_BOOL + EnabledConflict, Name: BSTR + "
              "NameConflict, PrimaryColor: OLE_COLOR + PrimaryColorConflict, SecondaryColor: OLE_COLOR + "
              "SecondaryColorConflict, SignalConditionerType: long + SignalConditionerTypeConflict"},
             {2, "CommonScCapabilitiesChanged", kFunc, "Mask: long, caps"},
             {3, "ScCouplingSettingsChanged", kFunc,
              "ScMode: VortaScMode, Mask: long, InCoupling: VortaInputCoupling + InCouplingConflict, SigCoupling: "
              "VortaSignalCoupling + SigCouplingConflict, MeasuringPeriod: double + PeriodConflict, ReferenceLevel: "
              "double + RefLevelConflict, Impedance: double + ImpedanceConflict"},
             {4, "ScCouplingCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {5, "PropertyItemChanged", kFunc, "Name: BSTR, newVal: VARIANT"},
             {6, "ScUserScalingSettingsChanged", kFunc,
              "nMode: VortaScMode, Mask: long, Multiplier: double + MultiplierConflict, Offset: double + "
              "OffsetConflict, UserUnits: BSTR + UserUnitsConflict"},
             {7, "ScUserScalingCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {8, "ScInputRangeSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, UpperValue: double + UpperValueConflict, LowerValue: double + "
              "LowerValueConflict, ActualUpperValue: double + ActualUpperValueConflict, ActualLowerValue: double + "
              "ActualLowerValueConflict, Span: double + SpanConflict, Offset: double + OffsetConflict, Gain: double + "
              "GainConflict, VariableGain: VARIANT_BOOL + VariableGainConflict"},
             {9, "ScInputRangeCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {12, "ScFilterSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, FilterType: VortaFilterType + TypeConflict, FilterMode: VortaFilterMode "
              "+ ModeConflict, TrackingRatio: double + TrackingRatioConflict, Frequency: double + FrequencyConflict"},
             {13, "ScFilterCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {14, "ScExcitationSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, ExcitationEnabled: VARIANT_BOOL + ExcitationEnabledConflict, Type: "
              "VortaExcitationType + TypeConflict, Voltage: double + VoltageConflict, Current: double + "
              "CurrentConflict"},
             {15, "ScExcitationCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {16, "ScBrSetupSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, Sensitivity: double + SensitivityConflict, CompletionType: "
              "VortaCompletionType + CompletionTypeConflict"},
             {17, "ScBrSetupCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {18, "ScBrCalibrationSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, InternalShuntUsed: VARIANT_BOOL + InternalShuntUsedConflict, ShuntValue: "
              "double + ShuntValueConflict, CalSource: VortaCalibrationSource + CalSourceConflict, ShuntDeflection: "
              "double + ShuntDeflectionConflict, AutoCalEnabled: VARIANT_BOOL + AutoCalEnabledConflict, "
              "GroupCalSelection: long + GroupCalSelectionConflict, CalStatus: VortaCalibrationStatus + "
              "CalStatusConflict"},
             {19, "ScBrCalibrationCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {20, "ScBrBalancingSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, AutoBalEnabled: VARIANT_BOOL + AutoBalEnabledConflict, BalValue: double "
              "+ BalValueConflict, GroupBalSel: long + GroupBalSelConflict, BalStatus: VortaBalanceStatus + "
              "BalStatusConflict"},
             {21, "ScBrBalancingCapabilitiesChanged", kFunc, "Mode: VortaScMode, Mask: long, caps"},
             {24, "UserNoteSettingsChanged", kFunc, "Mask: long, NoteIndex: long, Note: BSTR + NoteConflict"},
             {25, "TriggerLevelSettingsChanged", kFunc,
              "Mask: long, TriggerMode: VortaTriggerMode + ModeConflict, PrimaryLevel: double + PrimaryLevelConflict, "
              "SecondaryLevel: double + SecondaryLevelConflict, Direction: VortaTriggerDirection + DirectionConflict, "
              "Hysteresis: double + HysteresisConflict, DeltaTimeTriggerWindowEnabled: VARIANT_BOOL + "
              "DeltaTimeTriggerWindowEnabledConflict, DeltaTimeTriggerWindow: double + DeltaTimeTriggerWindowConflict, "
              "ChannelSelect: long + ChannelSelectConflict"},
             {26, "TriggerLevelScCapabilitiesChanged", kFunc, "Mask: long, caps"},
             {27, "CalibrationInformationChanged", kFunc,
              "MaskBit: long, CalibrationDate: DATE + CalibrationDateConflict, VerificationDate: DATE + "
              "VerificationDateConflict, CalibrationLab: BSTR + CalibrationLabConflict, VerificationLab: BSTR + "
              "VerificationLabConflict"},
             {28, "CalibrationInformationCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {29, "PulseDetectorSettingChanged", kFunc,
              "MaskBit: long, DetectorMode: VortaPulseDetectorMode + nDetectorModeConflict, PulseDetectorWindow: "
              "double + nPulseDetectorWindowConflict"},
             {30, "PulseDetectorCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {31, "RepeatTimersSettingChanged", kFunc,
              "MaskBit: long, TimerMode: VortaTimerMode + TimerModeConflict, TimerWindowStart: double + "
              "TimerWindowStartConflict, TimerWindowWidth: double + TimerWindowWidthConflict, EventHoldOffTime: double "
              "+ EventHoldOffTimeConflict, EventOccurrences: long + EventOccurrencesConflict"},
             {32, "RepeatTimersCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {33, "AlarmSettingsChanged", kFunc,
              "Mask: long, AlarmMode: VortaAlarmMode + ModeConflict, PrimaryLevel: double + PrimaryLevelConflict, "
              "SecondaryLevel: double + SecondaryLevelConflict, Direction: VortaTriggerDirection + DirectionConflict, "
              "ChannelSelect: long + ChannelSelectConflict"},
             {34, "AlarmCapabilitiesChanged", kFunc, "Mask: long, caps"},
             {35, "InfoSettingsChanged", kFunc,
              "Mask: long, PhysicalName: BSTR + PhysicalNameConflict, SerialNumber: BSTR + SerialNumberConflict, Type: "
              "BSTR + TypeConflict, SoftwareVersion: BSTR + SoftwareVersionConflict"},
             {36, "InfoCapabilitiesChanged", kFunc, "MaskBit: long, caps"},
             {37, "ScThermoCoupleSettingsChanged", kFunc,
              "Mode: VortaScMode, Mask: long, Type: VortaThermoCoupleType + TypeConflict, Scale: "
              "VortaThermoCoupleScale + ScaleConflict"},
             {38, "ScThermoCoupleCapabilitiesChanged", kFunc, "Mode: VortaScMode, MaskBit: long, caps"},
             {39, "PowerControlSettingsChanged", kFunc,
              "Mask: long, AmplifierPowerEnabled: VARIANT_BOOL + AmplifierPowerEnabledConflict, AmplifierOutEnabled: "
              "VARIANT_BOOL + AmplifierOutEnabledConflict, PowerStatus: VortaChPowerStatus + PowerStatusConflict"},
             {40, "ScPowerControlCapabilitiesChanged", kFunc, "Mode: VortaScMode, MaskBit: long, caps"},
             {41, "DiagnosticsChanged", kFunc, "IDArray: SAFEARRAY(long), ValueArray: SAFEARRAY(VARIANT)"},
         }},
        {"IDrvCalibrationChannel",
         0x039F,
         kDual,
         "IDispatch",
         {
             {101, "SetInfoSettings", kFunc, "Mask: long, @set Info"},
             {102, "GetInfoSettings", kFunc, "Mask: long, @get Info"},
             {103, "GetInfoCapabilities", kFunc, "MaskBit: long, caps"},
             {104, "CalibrationMode", kGet, "retval pVal: VARIANT_BOOL"},
             {104, "CalibrationMode", kPut, "new value: VARIANT_BOOL"},
             {105, "SetFrontPanelTypeInfo", kFunc,
              "MainframeType: VortaMainframeType, MainframeModel: VortaMainframeModel, FrontpanelType: "
              "VortaFrontpanelType, IsolationType: VortaIsolationType"},
             {106, "GetFrontPanelTypeInfo", kFunc,
              "out MainframeType: VortaMainframeType, out MainframeModel: VortaMainframeModel, out FrontpanelType: "
              "VortaFrontpanelType, out IsolationType: VortaIsolationType"},
         }},
        {"IDrvCtrlCalPoint",
         0x03AF,
         kDual,
         "IDispatch",
         {
             {1, "Adjust", kFunc, "Change: double, retval Status: VortaCalStatus"},
             {2, "Reset", kFunc, ""},
             {3, "Restore", kFunc, ""},
         }},
        {"IDrvCtrlCommand",
         0x03AB,
         kDual,
         "IDispatch",
         {
             {1, "Send", kFunc, ""},
             {2, "SendAndWaitForReply", kFunc, "retval Reply: IDrvCtrlReply*"},
             {3, "AddRoutingEntry", kFunc, "Type: VortaRoutingType, Index: long"},
             {4, "AddIntegerParameter", kFunc, "Parameter: long"},
             {5, "AddBooleanParameter", kFunc, "Parameter: VARIANT_BOOL"},
             {6, "AddDoubleParameter", kFunc, "Parameter: double"},
             {7, "AddStringParameter", kFunc, "Parameter: BSTR"},
             {8, "AddRoutingEntriesFromObject", kFunc, "Object: IUnknown*"},
         }},
        {"IDrvCtrlReply",
         0x03AD,
         kDual,
         "IDispatch",
         {
             {1, "MessageCode", kGet, "retval pVal: long"},
             {2, "ReadIntegerParameter", kFunc, "retval Parameter: long"},
             {3, "ReadBooleanParameter", kFunc, "retval Parameter: VARIANT_BOOL"},
             {4, "ReadDoubleParameter", kFunc, "retval Parameter: double"},
             {5, "ReadStringParameter", kFunc, "retval Parameter: BSTR"},
             {6, "GetExtendedData", kFunc, "out nDataType: int, out Data: VARIANT"},
         }},
    };
    // Bind the result to a const reference. Writing auto v = Interfaces() would copy the outer
    // vector together with the vector of members in each of its rows, several hundred entries,
    // although the strings themselves would still be shared. The texts are returned as written,
    // with shorthands in place, so the number of commas in params is not the number of parameters
    // until @set, @get and caps have been expanded.
    return v;
}

// Holds the 35 settings groups, 9 for IDrvCtrlMainFrame, 8 for IDrvCtrlRecorder, 17 for
// IDrvCtrlChannel and 1 for IDrvCalibrationChannel. A group is stated once here and serves both
// its set and its get method, so the two cannot drift apart unless the row gives a separate get
// list. A new group needs a row here, three members with the same ids in Interfaces(), or two if
// it shares an existing capabilities method, and the shorthand in their parameter lists.
inline const std::vector<Group>& Groups() {
    // Mind the commas between the last three fields. Neighbouring literals are joined by the
    // compiler, so losing the comma after the set list of Disk would merge it with the get list,
    // move the conflict names into getValues and leave conflicts null, and the row would still
    // compile. An extended group repeats the values of the plain one instead of referring to it:
    // ScCommonEx starts with the six values of ScCommon and adds Note1 to Note4, so a change to
    // those six has to be made twice.
    static const std::vector<Group> v = {
        // IDrvCtrlMainFrame
        {"IDrvCtrlMainFrame", "Common", 10, 11, 12,
         "Name: BSTR, Year: long, Day: long, Time: double, TimeOffset: double, NewPassword: BSTR, OldPassword: BSTR",
         "Name: BSTR, Year: long, Day: long, Time: double, Password: BSTR", ""},
        {"IDrvCtrlMainFrame", "Network", 13, 14, 15,
         "Networkname: BSTR, UseDHCP: VARIANT_BOOL, IPAddress: BSTR, IpMask: BSTR, DefaultGateway: BSTR, MacAddress: "
         "BSTR",
         nullptr, "Networkname=NetworkNameConflict, IPAddress=IpAddressConflict"},
        {"IDrvCtrlMainFrame", "ExtClock", 16, 17, 18,
         "UnitsName: BSTR, UnitsScaling: double, ClockScaling: double, ClockOffset: double", nullptr, ""},
        {"IDrvCtrlMainFrame", "MasterTmb", 19, 20, 21,
         "Mode: VortaMasterTmbMode, SyncSource: VortaMasterTmbSyncSource, SyncStatus: VortaMasterTmbSyncStatus, "
         "MasterSlaveMode: VortaMasterSlaveMode",
         nullptr, ""},
        {"IDrvCtrlMainFrame", "Info", 23, 24, 25,
         "PhysicalName: BSTR, SerialNumber: BSTR, Type: BSTR, SoftwareVersion: BSTR", nullptr, ""},
        {"IDrvCtrlMainFrame", "Disk", 26, 27, 28,
         "DiskLocation: VortaDiskLocation, DiskUsage: VortaDiskUsage, RecordingBaseName: BSTR, RecordingIndex: long",
         "DiskLocation: VortaDiskLocation, DiskUsage: VortaDiskUsage, RecordingBaseName: BSTR, RecordingIndex: long, "
         "eDiskStatus1: VortaLocalDiskStatus, eDiskStatus2: VortaLocalDiskStatus, dTotalLocalDiskSize1: double, "
         "dTotalLocalDiskSize2: double",
         "eDiskStatus1=DiskStatus1Conflict, eDiskStatus2=DiskStatus2Conflict, "
         "dTotalLocalDiskSize1=TotalLocalDiskSize1Conflict, dTotalLocalDiskSize2=TotalLocalDiskSize2Conflict"},
        {"IDrvCtrlMainFrame", "TriggerIO", 38, 39, 40,
         "ExtTrigInMode: VortaExternalTriggerInMode, ExtTrigOutMode: VortaExternalTriggerOutMode, "
         "AlarmMode: VortaAlarmOutMode, QualInMode: VortaExternalQualifierInMode",
         nullptr, "ExtTrigInMode=ExtrTrigInModeConflict"},
        {"IDrvCtrlMainFrame", "BatteryPower", 45, 46, 47,
         "AutoPowerEnabled: VARIANT_BOOL, AutoChargeEnabled: VARIANT_BOOL", nullptr, ""},
        {"IDrvCtrlMainFrame", "TopDeadCenter", 58, 59, 60,
         "Enable: VARIANT_BOOL, PulseSelect: long, UseQualifier: VARIANT_BOOL", nullptr, ""},

        // IDrvCtrlRecorder (Common and CommonEx share capabilities 12, Timebase and TimebaseEx 15)
        {"IDrvCtrlRecorder", "Sweep", 4, 5, 6,
         "SweepLength: long, TriggerPosition: double, Delay: double, Mode: VortaSweepMode, "
         "SweepCountEnabled: VARIANT_BOOL, SweepCount: long, SlowSweepLength: long, SlowTriggerPosition: double",
         nullptr,
         "SweepLength=LengthConflict, TriggerPosition=PositionConflict, SlowSweepLength=SlowLengthConflict, "
         "SlowTriggerPosition=SlowPositionConflict"},
        {"IDrvCtrlRecorder", "Common", 10, 11, 12, "Name: BSTR", nullptr, ""},
        {"IDrvCtrlRecorder", "Timebase", 13, 14, 15,
         "HighSamplingFrequency: double, LowSamplingFrequency: double, ClkSource: VortaClockSource", nullptr, ""},
        {"IDrvCtrlRecorder", "TriggerBus", 16, 17, 18,
         "MasterSlaveBusMode: VortaTriggerBusMode, TriggerBus1Mode: VortaTriggerBusMode, "
         "TriggerBus2Mode: VortaTriggerBusMode, TriggerBus3Mode: VortaTriggerBusMode, "
         "ExternalTriggerInEnabled: VARIANT_BOOL, ExternalTriggerOutEnabled: VARIANT_BOOL, "
         "AutoTriggerEnabled: VARIANT_BOOL, AlarmOutEnabled: VARIANT_BOOL",
         nullptr, "ExternalTriggerInEnabled=ExternalTriggerInModeConflict"},
        {"IDrvCtrlRecorder", "Info", 20, 21, 22,
         "PhysicalName: BSTR, SerialNumber: BSTR, Type: BSTR, SoftwareVersion: BSTR", nullptr, ""},
        {"IDrvCtrlRecorder", "Storage", 23, 24, 25,
         "StorageMode: VortaStorageMode, RecordingMode: VortaRecordingMode, RecordingTimeHistory: double, "
         "PostTriggerRecordingTime: double",
         nullptr, ""},
        {"IDrvCtrlRecorder", "CommonEx", 37, 38, 12, "Name: BSTR, GroupName: BSTR, Enabled: VARIANT_BOOL", nullptr, ""},
        {"IDrvCtrlRecorder", "TimebaseEx", 41, 42, 15,
         "HighSamplingFrequency: double, LowSamplingFrequency: double, ClkSource: VortaClockSource, "
         "ExternalClockDivider: long",
         nullptr, ""},

        // IDrvCtrlChannel (ScCommon and ScCommonEx share capabilities 3)
        {"IDrvCtrlChannel", "ScCommon", 1, 2, 3,
         "Mode: VortaScMode, Enabled: VARIANT_BOOL, Name: BSTR, PrimaryColor: OLE_COLOR, SecondaryColor: OLE_COLOR, "
         "SignalConditionerType: long",
         nullptr, ""},
        {"IDrvCtrlChannel", "ScCoupling", 4, 5, 6,
         "InCoupling: VortaInputCoupling, SigCoupling: VortaSignalCoupling, MeasuringPeriod: double, "
         "ReferenceLevel: double, Impedance: double",
         nullptr, "MeasuringPeriod=PeriodConflict, ReferenceLevel=RefLevelConflict"},
        {"IDrvCtrlChannel", "ScUserScaling", 8, 9, 10, "Multiplier: double, Offset: double, UserUnits: BSTR", nullptr,
         ""},
        {"IDrvCtrlChannel", "ScInputRange", 11, 12, 13,
         "UpperValue: double, LowerValue: double, ActualUpperValue: double, ActualLowerValue: double, Span: double, "
         "Offset: double, Gain: double, VariableGain: VARIANT_BOOL",
         nullptr, ""},
        {"IDrvCtrlChannel", "ScFilter", 17, 18, 19,
         "Type: VortaFilterType, Mode: VortaFilterMode, TrackingRatio: double, Frequency: double", nullptr, ""},
        {"IDrvCtrlChannel", "ScExcitation", 20, 21, 22,
         "Enable: VARIANT_BOOL, Type: VortaExcitationType, Voltage: double, Current: double", nullptr, ""},
        {"IDrvCtrlChannel", "ScBridgeSetup", 23, 24, 25, "Sensitivity: double, CompletionType: VortaCompletionType",
         nullptr, ""},
        {"IDrvCtrlChannel", "ScBridgeCalibration", 26, 27, 28,
         "InternalShuntUsed: VARIANT_BOOL, ShuntValue: double, CalibrationSource: VortaCalibrationSource, "
         "ShuntDeflection: double, ShuntAutoCalEnabled: VARIANT_BOOL, GroupCalSelection: long, "
         "CalibrationStatus: VortaCalibrationStatus",
         nullptr, "ShuntAutoCalEnabled=AutoCalEnabledConflict"},
        {"IDrvCtrlChannel", "ScBridgeBalancing", 29, 30, 31,
         "AutoBalancingEnabled: VARIANT_BOOL, BalanceValue: double, GroupBalanceSelection: long, "
         "BalanceStatus: VortaBalanceStatus",
         nullptr, ""},
        {"IDrvCtrlChannel", "PulseDetector", 44, 45, 46,
         "DetectorMode: VortaPulseDetectorMode, PulseDetectorWindow: double", nullptr, ""},
        {"IDrvCtrlChannel", "RepeatTimers", 47, 48, 49,
         "TimerMode: VortaTimerMode, TimerWindowStart: double, TimerWindowWidth: double, EventHoldOffTime: double, "
         "EventOccurrences: long",
         nullptr, ""},
        {"IDrvCtrlChannel", "Alarm", 51, 52, 53,
         "AlarmMode: VortaAlarmMode, PrimaryLevel: double, SecondaryLevel: double, Direction: VortaTriggerDirection, "
         "ChannelSelect: long",
         nullptr, "AlarmMode=ModeConflict"},
        {"IDrvCtrlChannel", "Info", 58, 59, 60,
         "PhysicalName: BSTR, SerialNumber: BSTR, Type: BSTR, SoftwareVersion: BSTR", nullptr, ""},
        {"IDrvCtrlChannel", "ScThermoCouple", 65, 66, 67, "Type: VortaThermoCoupleType, Scale: VortaThermoCoupleScale",
         nullptr, ""},
        {"IDrvCtrlChannel", "TestSignal", 69, 70, 68,
         "Type: VortaTestSignalType, Mode: VortaTestSignalMode, Frequency: double, Amplitude: double, Offset: double",
         nullptr, ""},
        {"IDrvCtrlChannel", "PowerControl", 72, 71, 73,
         "AmplifierPowerEnabled: VARIANT_BOOL, AmplifierOutEnabled: VARIANT_BOOL, PowerStatus: VortaChPowerStatus",
         nullptr, ""},
        {"IDrvCtrlChannel", "ScCommonEx", 75, 76, 3,
         "Mode: VortaScMode, Enabled: VARIANT_BOOL, Name: BSTR, PrimaryColor: OLE_COLOR, SecondaryColor: OLE_COLOR, "
         "SignalConditionerType: long, Note1: BSTR, Note2: BSTR, Note3: BSTR, Note4: BSTR",
         nullptr, "Note1=Note1Status, Note2=Note2Status, Note3=Note3Status, Note4=Note4Status"},

        // IDrvCalibrationChannel: the channel's Info group under its own ids
        {"IDrvCalibrationChannel", "Info", 101, 102, 103,
         "PhysicalName: BSTR, SerialNumber: BSTR, Type: BSTR, SoftwareVersion: BSTR", nullptr, ""},
    };
    // Callers receive the rows unexpanded and have to apply the three rules themselves: replace a
    // null getValues by setValues, put a conflict of type long after each value of a get method,
    // and take its name from conflicts or, failing that, from the value's name plus Conflict. For
    // ScCoupling this gives GetScCouplingSettings ScMode, Mask and 5 x 2 outputs, 12 parameters,
    // among them MeasuringPeriod followed by PeriodConflict and Impedance followed by
    // ImpedanceConflict.
    return v;
}

}  // namespace expected
