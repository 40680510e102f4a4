// The agent server's texts for the client: the instructions sent at
// initialisation and each tool's description.
#pragma once

namespace kelpford::agent::texts {

// Paragraphs are split by "\n\n". The steps name the tools status, create_backend, check_pairing,
// connect and list_collections, and the commands `kelpford serve` and `kelpford service install`;
// keep these in step with the names the tools and commands really use. The "dist" folder named
// here is the same one the placeholder page in frontend.cpp points to.
inline constexpr const char* kInstructions =
    "kelpford runs this app's backend on this device; the relay makes it public at https://<name>.<app domain>. "
    "The API is Tidewell's (0.40): the app's frontend uses the Tidewell JS SDK (npm \"tidewell\").\n\n"
    "The owner may not be technical and never sees Tidewell: there's no admin dashboard, so these tools are how the "
    "backend's data and rules are seen and changed (admin access works only on this device, never through the "
    "public address). Talk to the owner in plain words (a collection is a table of data; rules say who may see or "
    "change it) and leave Tidewell out unless they ask.\n\n"
    "Typical order:\n"
    "1. status: is this device linked to a backend, and is the server running?\n"
    "2. If not linked: create_backend (the owner approves in the browser; then check_pairing), or connect with a "
    "code the owner got from the web app.\n"
    "3. The owner (or you, in a terminal) runs \"kelpford serve\" in the app's folder; \"kelpford service install\" "
    "keeps it running.\n"
    "4. Shape the data: list_collections, create_collection, update_collection, and records for testing. "
    "Collections use Tidewell's JSON format.\n"
    "5. Build the frontend into the \"dist\" folder next to the backend (Vite's default output); it's served at "
    "https://<name>.<app domain>, which is also the API's address. API rules decide what visitors may do; null "
    "means admins only, which through the public address means nobody.\n\n"
    "The backend's own files are in the hidden \".kelpford\" folder: data/ (git-ignored; never commit it), "
    "migrations/ and hooks/ (commit them). Docs: the llms.txt of the site that serves the dashboard (status shows "
    "it when the relay is known).";

// The instructions' first step sends the agent here, so the text lists everything status reports,
// including the advice on what to do next.
inline constexpr const char* kStatus =
    "Where this device stands: linked to a backend or not, its public URL, whether the local server is running, a "
    "pairing waiting for approval, and what to do next.";
// create_backend only starts a pairing that the owner approves in the browser, so the text tells
// the agent to follow up with check_pairing.
inline constexpr const char* kCreateBackend =
    "Start creating a backend for this device, with the name you suggest. Returns a link: the owner opens it, signs "
    "in and approves (the name is pre-filled; they can change it). Then call check_pairing. Only for a device not "
    "linked to a backend yet.";
// This also covers a pairing that `kelpford serve` started, so the agent can check one it did not
// begin itself.
inline constexpr const char* kCheckPairing =
    "Check whether the owner approved the pairing started by create_backend (or by `kelpford serve`). Once "
    "approved, this device is linked; start the server with `kelpford serve`.";
// It warns that the device's previous backend device gets disconnected, the same warning the
// `connect` command's long help gives.
inline constexpr const char* kConnect =
    "Link this device to a backend the owner created in the web app, with the one-time connect code shown there "
    "(\"Connect a device\"). The server must be stopped. If the backend had another device, that one is "
    "disconnected.";
// The need for a running server matches kNotRunning, the error text the agent gets otherwise.
inline constexpr const char* kListCollections =
    "List the backend's collections (tables) with their fields and API rules. System collections (names starting "
    "with _) are left out. Needs the server running.";
// The definition includes the field ids that kUpdateCollection asks for when the whole field list
// is sent back.
inline constexpr const char* kGetCollection =
    "Get one collection's full definition (Tidewell JSON: fields, rules, indexes).";
// The example's rule strings are escaped twice, once for C++ and once for JSON, so edits must keep
// both levels. The field type list appears again in kFieldTypesHint; keep the two the same.
inline constexpr const char* kCreateCollection =
    "Create a collection. \"collection\" is Tidewell's collection JSON, e.g. "
    "{\"name\":\"bookings\",\"type\":\"base\",\"fields\":[{\"name\":\"name\",\"type\":\"text\",\"required\":true},"
    "{\"name\":\"day\",\"type\":\"date\"}],\"listRule\":\"@request.auth.id != \\\"\\\"\",\"viewRule\":\"@request."
    "auth.id != \\\"\\\"\",\"createRule\":\"\",\"updateRule\":null,\"deleteRule\":null}. Field types: text, number, "
    "bool, email, url, date, autodate, select, file, relation, json, editor, geoPoint, password. Rules: \"\" lets "
    "everyone, null only admins (nobody through the public URL).";
// Because "fields" replaces the whole list, a partial list would drop the fields left out;
// kArgChanges repeats this in short.
inline constexpr const char* kUpdateCollection =
    "Change a collection: \"changes\" holds only the properties to change (e.g. {\"listRule\":\"\"}). \"fields\", "
    "when given, replaces the whole field list: get_collection first and send every field you keep, with its id.";
// Deleting also removes every record, so the text has the agent confirm with the owner first.
inline constexpr const char* kDeleteCollection =
    "Delete a collection and all its records. Can't be undone: confirm with the owner first.";
// The filter and sort examples are the same as kArgFilter and kArgSort.
inline constexpr const char* kListRecords =
    "List a collection's records, as an admin (rules don't apply). Optional Tidewell filter and sort, e.g. filter "
    "`day >= \"2026-11-01\"`, sort `-created`.";
// All three record tools stress admin access, because changes made this way ignore the
// collection's API rules.
inline constexpr const char* kCreateRecord = "Create a record, as an admin (rules don't apply), e.g. test data.";
inline constexpr const char* kUpdateRecord = "Change a record's fields, as an admin.";
inline constexpr const char* kDeleteRecord = "Delete a record, as an admin. Can't be undone.";

// Schema descriptions of the tools' arguments.
inline constexpr const char* kArgCollectionName = "the collection's name or id";
// Lists the same properties as the kCreateCollection example, plus indexes.
inline constexpr const char* kArgNewCollection =
    "Tidewell collection JSON: name, type (base or auth), fields, listRule, viewRule, createRule, updateRule, "
    "deleteRule, indexes";
inline constexpr const char* kArgChanges = "only the properties to change; fields replaces the whole list";
// The name rules are only stated to the agent here.
inline constexpr const char* kArgBackendName =
    "the suggested name: lowercase letters, digits and dashes, e.g. bookings; the app will be at "
    "https://<name>.<app domain>";
// The relay is optional here because RelayOf falls back to --relay and then to device.json.
inline constexpr const char* kArgRelayFirstTime = "the relay URL, e.g. wss://relay.kelpford.app; only needed the first time";
inline constexpr const char* kArgCode = "the connect code from the web app, e.g. ABCD-EFGH-JKLM";
// A code always comes with its relay, so the agent should pass the relay shown with it.
inline constexpr const char* kArgRelayWithCode = "the relay URL shown with the code, e.g. wss://relay.kelpford.app";
inline constexpr const char* kArgFilter = "Tidewell filter, e.g. day >= \"2026-11-01\"";
inline constexpr const char* kArgSort = "e.g. -created";
// Tells the agent the page-size limit and the default.
inline constexpr const char* kArgPerPage = "up to 200, default 30";
inline constexpr const char* kArgData = "the record's fields";
inline constexpr const char* kArgDataChanges = "the fields to change";

// Tool errors and advice.
inline constexpr const char* kNotRunning =
    "the backend isn't running on this device; start it with `kelpford serve` (or `kelpford service start` if it's "
    "installed as a service), then try again";
// Advice added to a failed collection create or update; it repeats kCreateCollection's field
// types.
inline constexpr const char* kFieldTypesHint =
    "check the JSON's shape; field types are text, number, bool, email, url, date, autodate, select, file, relation, "
    "json, editor, geoPoint, password";

}  // namespace kelpford::agent::texts
