# Writes protocol.json as a C++ header of constexpr tables. Plain CMake
# (string(JSON)), so the build needs nothing beyond CMake and a compiler.

# "delete_all" or "no-answer" -> "kDeleteAll", "kNoAnswer".
function(_protocol_identifier name out)
  string(REGEX REPLACE "[-_ ]" ";" parts "${name}")
  set(id "k")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 head)
    string(SUBSTRING "${part}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    string(APPEND id "${head}${tail}")
  endforeach()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# A C++ string literal of `text`, or nullptr for a missing member.
function(_protocol_literal text out)
  if(text MATCHES "-NOTFOUND$")
    set(${out} "nullptr" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Member `key` of the JSON object `json`, or KEY-NOTFOUND.
function(_protocol_get json out)
  string(JSON value ERROR_VARIABLE missing GET "${json}" ${ARGN})
  if(missing)
    set(value "${ARGV2}-NOTFOUND")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(_protocol_bool value out)
  if(value)
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()

# The fields of a request or reply layout as an array named `name`, or an
# empty span; sets `out` to what the command row names.
function(_protocol_fields json name text_var out)
  string(JSON count LENGTH "${json}")
  if(count EQUAL 0)
    set(${out} "{}" PARENT_SCOPE)
    return()
  endif()
  set(text "${${text_var}}")
  string(APPEND text "inline constexpr Field ${name}[] = {\n")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON field GET "${json}" ${i})
    string(JSON key GET "${field}" key)
    string(JSON label GET "${field}" label)
    string(JSON type GET "${field}" type)
    _protocol_get("${field}" width width)
    if(width MATCHES "NOTFOUND")
      set(width 0)
    endif()
    if(type STREQUAL "code16")
      set(type_id kCode16)
    else()
      _protocol_identifier(${type} type_id)
    endif()
    string(APPEND text "    {\"${key}\", \"${label}\", FieldType::${type_id}, ${width}},\n")
  endforeach()
  string(APPEND text "};\n")
  set(${text_var} "${text}" PARENT_SCOPE)
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The frame, the records and the line.
function(_protocol_frame json)
  string(JSON sync1 GET "${json}" frame sync 0)
  string(JSON sync2 GET "${json}" frame sync 1)
  string(APPEND h "// The frame: EF AA, msgId, size (high byte first), data, check byte.\n")
  math(EXPR sync1 "${sync1}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR sync2 "${sync2}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND h "inline constexpr uint8_t kSync1 = ${sync1};\ninline constexpr uint8_t kSync2 = ${sync2};\n")
  foreach(pair header_size:kHeaderSize check_size:kCheckSize receive_buffer:kReceiveBuffer
          max_answer_data:kMaxAnswerData max_request_data:kMaxRequestData)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 id)
    string(JSON value GET "${json}" frame ${key})
    string(APPEND h "inline constexpr size_t ${id} = ${value};\n")
  endforeach()
  string(APPEND h "inline constexpr size_t kFrameOverhead = kHeaderSize + kCheckSize;\n")
  string(JSON reply GET "${json}" frame msg_reply)
  string(JSON notice GET "${json}" frame msg_notice)
  string(APPEND h "inline constexpr uint8_t kMsgReply = ${reply};\ninline constexpr uint8_t kMsgNotice = ${notice};\n\n")
  string(APPEND h "// Records and buffers, in bytes.\n")
  string(JSON sizes GET "${json}" sizes)
  string(JSON count LENGTH "${sizes}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON key MEMBER "${sizes}" ${i})
    string(JSON value GET "${sizes}" ${key})
    _protocol_identifier(${key} id)
    string(APPEND h "inline constexpr size_t ${id} = ${value};\n")
  endforeach()
  string(APPEND h "\n// The line.\n")
  string(JSON rate GET "${json}" line rate)
  string(JSON step GET "${json}" line poll_step_ms)
  string(JSON margin GET "${json}" line write_margin_ms)
  string(APPEND h "inline constexpr unsigned kLineRate = ${rate};\ninline constexpr unsigned kPollStepMs = ${step};\n")
  string(APPEND h "// How much longer than its bytes take at the line's rate a write waits for a\n// line that takes nothing.\ninline constexpr unsigned kWriteMarginMs = ${margin};\n")
  string(JSON device GET "${json}" line default_device)
  string(JSON variable GET "${json}" line device_variable)
  string(APPEND h "// The port a tool or program opens when none is named (the udev example's\n// stable name), and the environment variable that names one.\n")
  string(APPEND h "inline constexpr char kDefaultDevice[] = \"${device}\";\ninline constexpr char kDeviceVariable[] = \"${variable}\";\n")
  string(JSON rates GET "${json}" line rates)
  string(JSON count LENGTH "${rates}")
  math(EXPR last "${count} - 1")
  set(list "")
  foreach(i RANGE ${last})
    string(JSON value GET "${rates}" ${i})
    list(APPEND list ${value})
  endforeach()
  list(JOIN list ", " list)
  string(APPEND h "// Every rate a port may be set to, lowest first.\ninline constexpr unsigned kRates[] = {${list}};\n")
  string(JSON error_level GET "${json}" log_levels error)
  string(JSON trace_level GET "${json}" log_levels trace)
  string(APPEND h "inline constexpr int kLogError = ${error_level};\ninline constexpr int kLogTrace = ${trace_level};\n\n")
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The commands.
function(_protocol_commands json)
  string(JSON commands GET "${json}" commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(ids "")
  set(rows "")
  set(fields "")
  foreach(i RANGE ${last})
    string(JSON command GET "${commands}" ${i})
    string(JSON name GET "${command}" name)
    string(JSON id GET "${command}" id)
    _protocol_identifier(${name} identifier)
    math(EXPR id "${id}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND ids "    ${identifier} = ${id},\n")
    string(JSON request GET "${command}" request)
    string(JSON reply GET "${command}" reply)
    _protocol_fields("${request}" "${identifier}Request" fields request_span)
    _protocol_fields("${reply}" "${identifier}Reply" fields reply_span)
    string(APPEND rows "    {.id = ${identifier},\n")
    foreach(key name function word call)
      string(JSON value GET "${command}" ${key})
      _protocol_literal("${value}" literal)
      string(APPEND rows "     .${key} = ${literal},\n")
    endforeach()
    foreach(key budget_ms request_size min_data_read)
      string(JSON value GET "${command}" ${key})
      string(APPEND rows "     .${key} = ${value},\n")
    endforeach()
    foreach(key accepts_notice clear_first)
      string(JSON value GET "${command}" ${key})
      _protocol_bool(${value} value)
      string(APPEND rows "     .${key} = ${value},\n")
    endforeach()
    string(APPEND rows "     .request = ${request_span},\n     .reply = ${reply_span}},\n")
  endforeach()
  string(APPEND h "// The commands, by the id a request carries in its msgId.\nenum CommandId : uint8_t {\n${ids}};\n\n")
  string(APPEND h [=[
// How a field of a request or a reply is laid out.
enum class FieldType {
    kNumber,    // one byte, in decimal: "attr 3"
    kCode,      // one byte, in hex: "state 0x00"
    kCode16,    // two bytes, high first, in hex: "state 0x0001"
    kUserId,    // two bytes, high first: "user 7"
    kBytes,     // `width` bytes: as text when printable ASCII, as hex otherwise
    kUserData,  // `width` bytes of a user's data: as text when they are UTF-8 up to
                // their first zero byte and zeros after it, as hex otherwise
    kIdList,    // a count byte, then that many user ids
};

struct Field {
    const char *key;    // JSON key: "user_data"
    const char *label;  // for people: "user data"
    FieldType type;
    size_t width = 0;  // kBytes and kUserData only
};

struct Command {
    CommandId id;
    const char *name;      // the Python method: "user_ids"
    const char *function;  // the library's function, as its trace names it
    const char *word;      // the tool's word: "users"
    const char *call;      // the call in words: "the query for user {user}"
    uint32_t budget_ms;    // how long the library waits for each part of the answer
    size_t request_size;   // data bytes the request carries
    size_t min_data_read;  // answer data bytes the library reads
    bool accepts_notice;   // a notice (msgId 1) may answer it
    bool clear_first;      // the library discards what the port holds before sending
    std::span<const Field> request;
    std::span<const Field> reply;  // after the command id and the error code
};

]=])
  string(APPEND h "${fields}\ninline constexpr Command kCommands[] = {\n${rows}};\n\n")
  string(APPEND h [=[
// The row of a command id; nullptr for an id the module does not know.
constexpr const Command *find_command(uint8_t id) {
    for (const Command &command : kCommands) {
        if (command.id == id) {
            return &command;
        }
    }
    return nullptr;
}

// The row of a command by its name ("user_ids"); nullptr for none.
constexpr const Command *find_command_named(std::string_view name) {
    for (const Command &command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// The bytes a field takes in a frame; for a list, its count byte alone.
constexpr size_t field_size(const Field &field) {
    switch (field.type) {
    case FieldType::kNumber:
    case FieldType::kCode:
    case FieldType::kIdList:
        return 1;
    case FieldType::kCode16:
    case FieldType::kUserId:
        return 2;
    case FieldType::kBytes:
    case FieldType::kUserData:
        return field.width;
    }
    return 0;
}

// A layout's fixed bytes: each field's, a list's count byte alone.
constexpr size_t layout_size(std::span<const Field> fields) {
    size_t size = 0;
    for (const Field &field : fields) {
        size += field_size(field);
    }
    return size;
}

constexpr bool request_sizes_are_their_layouts() {
    for (const Command &command : kCommands) {
        if (layout_size(command.request) != command.request_size) {
            return false;
        }
    }
    return true;
}
static_assert(request_sizes_are_their_layouts(), "a command's request size is its fields' bytes");

]=])
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The module's own error codes and states (what the virtual module answers;
# a real module may have others).
function(_protocol_module_codes json)
  foreach(table module_errors:code:kModuleErrors:ModuleError module_states:state:kModuleStates:ModuleState)
    string(REPLACE ":" ";" table "${table}")
    list(GET table 0 key)
    list(GET table 1 number_key)
    list(GET table 2 array)
    list(GET table 3 type)
    string(JSON entries GET "${json}" ${key})
    string(JSON count LENGTH "${entries}")
    math(EXPR last "${count} - 1")
    set(rows "")
    foreach(i RANGE ${last})
      string(JSON entry GET "${entries}" ${i})
      string(JSON number GET "${entry}" ${number_key})
      math(EXPR number "${number}" OUTPUT_FORMAT HEXADECIMAL)
      string(JSON name GET "${entry}" name)
      string(JSON meaning GET "${entry}" meaning)
      _protocol_literal("${name}" name)
      _protocol_literal("${meaning}" meaning)
      string(APPEND rows "    {.value = ${number}, .name = ${name}, .meaning = ${meaning}},\n")
    endforeach()
    string(APPEND h "inline constexpr ${type} ${array}[] = {\n${rows}};\n\n")
  endforeach()
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The failure kinds.
function(_protocol_kinds json)
  string(JSON kinds GET "${json}" kinds)
  string(JSON count LENGTH "${kinds}")
  math(EXPR last "${count} - 1")
  set(enum "")
  set(rows "")
  foreach(i RANGE ${last})
    string(JSON kind GET "${kinds}" ${i})
    string(JSON name GET "${kind}" name)
    string(JSON python GET "${kind}" python)
    string(JSON meaning GET "${kind}" meaning)
    string(JSON members GET "${kind}" members)
    string(JSON answered GET "${kind}" answered)
    if(answered)  # CMake reads a JSON boolean as ON or OFF
      set(answered true)
    else()
      set(answered false)
    endif()
    _protocol_identifier(${name} identifier)
    _protocol_literal("${meaning}" meaning)
    set(has_code false)
    set(has_state false)
    if(members MATCHES "\"code\"")
      set(has_code true)
    endif()
    if(members MATCHES "\"state\"")
      set(has_state true)
    endif()
    string(APPEND enum "    ${identifier},\n")
    string(APPEND rows "    {.kind = Kind::${identifier},\n     .name = \"${name}\",\n     .python = \"${python}\",\n     .meaning = ${meaning},\n     .has_code = ${has_code},\n     .has_state = ${has_state},\n     .answered = ${answered}},\n")
  endforeach()
  string(APPEND h "// How a call failed, in terms a program can act on.\nenum class Kind {\n${enum}};\n\n")
  string(APPEND h [=[
struct KindRow {
    Kind kind;
    const char *name;    // in JSON: "no-answer"
    const char *python;  // the Python exception: "NoAnswer"
    const char *meaning;
    bool has_code;   // carries the module's error code
    bool has_state;  // carries the module's state
    bool answered;   // a whole answer came: the module said what it did
};

]=])
  string(APPEND h "// One row per Kind, in its order: kKinds[static_cast<size_t>(kind)] is its row.\ninline constexpr KindRow kKinds[] = {\n${rows}};\n")
  string(APPEND h [=[
constexpr bool kinds_in_order() {
    for (size_t i = 0; i < std::size(kKinds); ++i) {
        if (static_cast<size_t>(kKinds[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(kinds_in_order(), "kKinds is indexed by Kind");

// The row of a kind.
constexpr const KindRow &kind_row(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

// Whether a failed call may still have been carried out: its whole request
// went out (`sent`) and no whole answer came. Then every layer says so, in
// the words kBusMaybeDone.
constexpr bool may_have_acted(Kind kind, bool sent) { return sent && !kind_row(kind).answered; }

]=])
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The library's messages.
function(_protocol_messages json)
  string(JSON messages GET "${json}" messages)
  string(JSON count LENGTH "${messages}")
  math(EXPR last "${count} - 1")
  set(rows "")
  foreach(i RANGE ${last})
    string(JSON message GET "${messages}" ${i})
    string(APPEND rows "    {")
    foreach(key text)
      string(JSON value GET "${message}" ${key})
      _protocol_literal("${value}" literal)
      string(APPEND rows ".text = ${literal},\n")
    endforeach()
    string(JSON level GET "${message}" level)
    string(JSON stage GET "${message}" stage)
    string(JSON role GET "${message}" role)
    string(JSON kind GET "${message}" kind)
    _protocol_identifier(${role} role)
    _protocol_identifier(${kind} kind)
    string(APPEND rows "     .level = ${level},\n     .role = Role::${role},\n     .stage = ${stage},\n     .kind = Kind::${kind},\n")
    # The names of the values the text carries, space-separated: "got want".
    _protocol_get("${message}" values values)
    if(values MATCHES "-NOTFOUND$")
      set(names "")
    else()
      string(JSON value_count LENGTH "${values}")
      set(names "")
      if(value_count GREATER 0)
        math(EXPR last_value "${value_count} - 1")
        foreach(v RANGE ${last_value})
          string(JSON name GET "${values}" ${v})
          list(APPEND names "${name}")
        endforeach()
      endif()
      list(JOIN names " " names)
    endif()
    _protocol_literal("${names}" literal)
    string(APPEND rows "     .values = ${literal},\n")
    # Logged only by the session library's own calls (opening with the lock,
    # a use after fork()), never by the 17 functions.
    _protocol_get("${message}" logged_by logged_by)
    if(logged_by STREQUAL "session")
      string(APPEND rows "     .session_only = true,\n")
    endif()
    foreach(key words meaning advice sentence)
      _protocol_get("${message}" value ${key})
      if(value MATCHES "^@(.*)$")
        string(JSON value GET "${json}" advice ${CMAKE_MATCH_1})
      endif()
      _protocol_literal("${value}" literal)
      string(APPEND rows "     .${key} = ${literal},\n")
    endforeach()
    string(APPEND rows "    },\n")
  endforeach()
  string(APPEND h [=[
// What a message says about the call that logged it.
enum class Role {
    kCause,  // why the call failed
    kNote,   // logged, but the call went on ("nid error")
    kEcho,   // repeats that the receive failed, after its cause
};

struct Message {
    // As logged, without its line end; %x, %u, %d and %s stand for values.
    const char *text;
    int level;
    Role role;
    // The read stage (1 sync bytes, 2 header, 3 data and check byte) that a
    // stage number names; 0 for other messages.
    int stage;
    Kind kind;
    // The names of the values `text` carries, in order, space-separated
    // ("got want"); "" for none.
    const char *values;
    // Logged only by the session library, never by the C interface.
    bool session_only = false;
    // For people, with the same values in the same order as `text`;
    // nullptr where the message speaks for itself.
    const char *words;
    const char *meaning;  // what it means, in full
    const char *advice;   // what to do about it
    // The failed call told in a sentence, as the exceptions of the C++ and
    // Python interfaces say it: {what} the call in words, {device} the port,
    // {NAME} or {NAME:02x} a value; nullptr for a message that is no cause.
    const char *sentence;
};

]=])
  string(APPEND h "// Every fixed message the library logs.\ninline constexpr Message kMessages[] = {\n${rows}};\n\n")
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The trace lines.
function(_protocol_trace_lines json)
  string(APPEND h "// What the library prints at the trace level around the messages, without\n// the line ends.\nstruct TraceLines {\n")
  foreach(pair command:kCommand send_start:kSendStart send_end:kSendEnd recv_start:kRecvStart
          recv_end:kRecvEnd byte:kByte)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 id)
    string(JSON value GET "${json}" trace_lines ${key})
    _protocol_literal("${value}" literal)
    string(APPEND h "    static constexpr char ${id}[] = ${literal};\n")
  endforeach()
  set(h "${h}" PARENT_SCOPE)
endfunction()

# The service's names on the bus and each command's bus entry. A command
# without one stops the configuration: every command is served.
function(_protocol_bus json)
  string(JSON bus GET "${json}" bus)
  string(APPEND h "// The service's names on the bus.\n")
  foreach(key name root_path modules_path interface error_prefix busy_error access_denied_error)
    string(JSON value GET "${bus}" ${key})
    _protocol_identifier("bus_${key}" identifier)
    string(APPEND h "inline constexpr char ${identifier}[] = \"${value}\";\n")
  endforeach()
  string(JSON margin GET "${bus}" call_margin_ms)
  string(APPEND h "// How much longer than its command's three budgets a client waits for a call.\n")
  string(APPEND h "inline constexpr uint32_t kBusCallMarginMs = ${margin};\n")
  string(JSON maybe_done GET "${bus}" maybe_done)
  string(APPEND h "// Said of a call whose request went out and whose whole answer never came.\n")
  string(APPEND h "inline constexpr char kBusMaybeDone[] = \"${maybe_done}\";\n\n")
  string(APPEND h [=[
// Who may make a call: observe (read the state), verify, manage (change).
enum class BusRole : uint8_t { kObserve, kVerify, kManage };

// An argument of a method: its D-Bus type and its name, which says what it
// carries ("s name": the user data as text).
struct BusArgument {
    const char *type;
    const char *name;
};

struct BusMethod {
    const char *name;           // the member: "EnrollData"
    const char *python;         // the Python method it serves; nullptr for none
    const char *in_signature;   // "ayyyy"
    const char *out_signature;  // "q"
    const char *names;          // the in and then the out names, each ended by a NUL
    std::span<const BusArgument> in;
    std::span<const BusArgument> out;
};

struct BusEntry {
    CommandId command;
    BusRole role;
    bool changes_users;  // a success is followed by UsersChanged
    const char *to_do;   // for audit lines and refusals: "delete user {user}"
    const char *done;    // "deleted user {user}"; {id}: the id answered
    const char *maybe;   // the request went out, no whole answer came: "may have deleted user {user}"
    std::span<const BusMethod> methods;
};

]=])
  string(JSON commands GET "${json}" commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(tables "")
  set(entries "")
  foreach(i RANGE ${last})
    string(JSON command GET "${commands}" ${i})
    string(JSON name GET "${command}" name)
    _protocol_identifier(${name} identifier)
    string(JSON entry ERROR_VARIABLE missing GET "${command}" bus)
    if(missing)
      message(FATAL_ERROR "protocol.json: command ${name} has no bus entry")
    endif()
    string(JSON methods GET "${entry}" methods)
    string(JSON method_count LENGTH "${methods}")
    math(EXPR method_last "${method_count} - 1")
    set(method_rows "")
    foreach(m RANGE ${method_last})
      string(JSON method GET "${methods}" ${m})
      string(JSON member GET "${method}" name)
      _protocol_get("${method}" python python)
      _protocol_literal("${python}" python)
      set(names "")
      foreach(direction in out)
        string(JSON arguments GET "${method}" ${direction})
        string(JSON argument_count LENGTH "${arguments}")
        set(signature_${direction} "")
        set(span_${direction} "{}")
        string(REPLACE "in" "In" table "${direction}")
        string(REPLACE "out" "Out" table "${table}")
        set(table "k${member}${table}")
        if(argument_count GREATER 0)
          math(EXPR argument_last "${argument_count} - 1")
          set(span_${direction} "${table}")
          string(APPEND tables "inline constexpr BusArgument ${table}[] = {")
          foreach(a RANGE ${argument_last})
            string(JSON argument GET "${arguments}" ${a})
            string(REGEX MATCH "^([^ ]+) ([a-z0-9_]+)$" whole "${argument}")
            if(NOT whole)
              message(FATAL_ERROR "protocol.json: ${member}: \"${argument}\" is not TYPE NAME")
            endif()
            string(APPEND signature_${direction} "${CMAKE_MATCH_1}")
            string(APPEND names "${CMAKE_MATCH_2}\\0")
            string(APPEND tables "{\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"}, ")
          endforeach()
          string(APPEND tables "};\n")
        endif()
      endforeach()
      string(APPEND method_rows "    {\"${member}\", ${python}, \"${signature_in}\", \"${signature_out}\", \"${names}\", ${span_in}, ${span_out}},\n")
    endforeach()
    string(APPEND tables "inline constexpr BusMethod ${identifier}BusMethods[] = {\n${method_rows}};\n")
    string(JSON role GET "${entry}" role)
    _protocol_identifier(${role} role)
    string(JSON changes GET "${entry}" changes_users)
    _protocol_bool(${changes} changes)
    string(JSON to_do GET "${entry}" to_do)
    string(JSON done GET "${entry}" done)
    string(JSON maybe GET "${entry}" maybe)
    _protocol_literal("${to_do}" to_do)
    _protocol_literal("${done}" done)
    _protocol_literal("${maybe}" maybe)
    string(APPEND entries "    {${identifier}, BusRole::${role}, ${changes}, ${to_do}, ${done}, ${maybe}, ${identifier}BusMethods},\n")
  endforeach()
  string(APPEND h "${tables}\n// One entry per command, in the order of kCommands.\ninline constexpr BusEntry kBusEntries[] = {\n${entries}};\n")
  string(APPEND h [=[
static_assert(std::size(kBusEntries) == std::size(kCommands));

// The bus entry of a command.
constexpr const BusEntry &bus_entry(CommandId command) {
    size_t row = 0;
    while (kCommands[row].id != command) {
        ++row;
    }
    return kBusEntries[row];
}

]=])
  set(h "${h}" PARENT_SCOPE)
endfunction()

function(enrolink_generate_protocol_header json_file header)
  file(READ ${json_file} json)
  set(h "// Generated from protocol/protocol.json by protocol/generate.cmake: edit that file.\n")
  string(APPEND h "#ifndef ENROLINK_PROTOCOL_FACTS_H\n#define ENROLINK_PROTOCOL_FACTS_H\n\n")
  string(APPEND h "#include <cstddef>\n#include <cstdint>\n#include <iterator>\n#include <span>\n#include <string_view>\n\nnamespace protocol {\n\n")

  _protocol_frame("${json}")
  _protocol_commands("${json}")
  _protocol_bus("${json}")
  string(APPEND h [=[
// An error code a reply carries, or a state a status reply or a notice
// carries, as the module reports it.
struct ModuleError {
    uint8_t value;
    const char *name;  // as a scenario names it: "no-such-user"
    const char *meaning;
};
struct ModuleState {
    uint8_t value;
    const char *name;  // "busy"
    const char *meaning;
};

]=])
  _protocol_module_codes("${json}")
  _protocol_kinds("${json}")
  _protocol_messages("${json}")
  _protocol_trace_lines("${json}")
  string(APPEND h "};\n\n}  // namespace protocol\n\n#endif\n")

  file(WRITE ${header}.new "${h}")
  configure_file(${header}.new ${header} COPYONLY)
endfunction()
