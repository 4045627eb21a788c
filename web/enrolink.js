/* The enrolment modules page: enrolinkd's modules, their users and counters,
 * through cockpit.dbus on the system bus, as the logged-in person's roles
 * allow (the service says which: GetCallerAccess).
 *
 * The protocol's facts (the bus names, each command's budget and methods, the
 * failure kinds) come from protocol.json, the project's one table of them,
 * shipped beside this file. Nothing of a user (names, ids) is kept in the
 * browser's storage or put in the URL: it lives in this page's memory only.
 */
"use strict";

(function () {
    const REFRESH_MS = 3000;  // counters change with every call and send no signal
    const CONTROL_TIMEOUT_MS = 5000;  // the bus's own calls (Introspect, GetAll)

    let facts = null;  // protocol.json
    let client = null;
    const modules = new Map();  // object path -> what the page knows of it
    let access = null;  // {roles: [...], groups: {role: group}}
    let selected = null;  // the object path shown below the list
    let users = [];  // the selected module's users: {id, name, attr}
    let usersLoading = null;  // the path whose users are being read
    let waiting = null;  // the long call in progress: {timer, path}
    let absent = null;  // why the service is not on the bus, while it is not
    // The bridge closes its channel with "not-found" when no one has the
    // service's name on the bus (and it could not be started): enrolinkd
    // serves nothing without a module configured.
    const ABSENT_PROBLEM = "not-found";

    const NO_MODULE_TEXT = "No module is configured: name each module in " +
        "/etc/enrolink/enrolinkd.conf, then start enrolinkd (systemctl enable --now enrolinkd) " +
        "or reload it (systemctl reload enrolinkd).";

    const $ = id => document.getElementById(id);

    // -- The protocol's facts ------------------------------------------------

    function busFact(name) {
        return facts.bus[name];
    }

    function commandOfMethod(method) {
        return facts.commands.find(command =>
            command.bus && command.bus.methods.some(entry => entry.name === method));
    }

    // Three budgets: the library waits one for each part of the answer.
    function threeBudgetsMs(method) {
        const command = commandOfMethod(method);
        return command ? 3 * command.budget_ms : 0;
    }

    // A call's timeout: its three budgets, the service's margin, and the
    // wait behind one call of another client (the longest command's three
    // budgets: the queue takes clients in turn).
    function timeoutMs(method) {
        const longest = Math.max(...facts.commands.map(command => 3 * command.budget_ms));
        return threeBudgetsMs(method) + busFact("call_margin_ms") + longest;
    }

    function roleOfMethod(method) {
        const command = commandOfMethod(method);
        return command ? command.bus.role : "observe";
    }

    // org.enrolink1.Error.ModuleError -> module-error, as protocol.json names kinds.
    function kindOfError(name) {
        const prefix = busFact("error_prefix");
        if (!name || !name.startsWith(prefix))
            return null;
        const camel = name.slice(prefix.length);
        const kind = facts.kinds.find(row =>
            row.name.split("-").map(part => part[0].toUpperCase() + part.slice(1)).join("") === camel);
        return kind ? kind.name : camel.toLowerCase();
    }

    // A failure in words: its kind, then the service's own words. A refusal
    // by the bus's policy names no group; the role the method needs, and
    // its group, are added to it then.
    function describe(error) {
        if (!error)
            return "failed for no reason given";
        if (error.name === busFact("access_denied_error")) {
            const role = error.method && roleOfMethod(error.method);
            const group = role && access && access.groups[role];
            const join = group && !error.message.includes("join " + group)
                ? " (the " + role + " role: join group " + group + ")" : "";
            return "refused: " + error.message + join;
        }
        const kind = kindOfError(error.name);
        if (kind)
            return kind + ": " + error.message;
        if (error.name)
            return error.name + ": " + error.message;
        return cockpit.message(error);
    }

    // -- Calls -----------------------------------------------------------------

    // A call of the module's interface; its failure knows the method.
    function moduleCall(path, method, args) {
        return bus().call(path, busFact("interface"), method, args || [],
                          { timeout: timeoutMs(method) })
            .catch(error => {
                if (error)
                    error.method = method;
                return Promise.reject(error);
            });
    }

    function mayDo(role) {
        return access !== null && access.roles.includes(role);
    }

    // What a person lacking `role` is told: the group that brings it.
    function joinText(what, role) {
        const group = access && access.groups[role];
        return what + " needs the " + role + " role: join group " + group + ".";
    }

    function showProblem(text) {
        const box = $("problem");
        box.textContent = text;
        box.hidden = !text;
    }

    // -- The modules -----------------------------------------------------------

    function childNames(xml) {
        const doc = new DOMParser().parseFromString(xml, "text/xml");
        return Array.from(doc.documentElement.children)
            .filter(node => node.tagName === "node" && node.getAttribute("name"))
            .map(node => node.getAttribute("name"));
    }

    // The modules' names from the objects' tree: anyone may introspect, so a
    // person with no role still sees which modules there are.
    function listModules() {
        const root = busFact("modules_path");
        return bus().call(root, "org.freedesktop.DBus.Introspectable", "Introspect", [],
                           { timeout: CONTROL_TIMEOUT_MS })
            .then(reply => {
                const paths = childNames(reply[0]).sort().map(name => root + "/" + name);
                for (const path of Array.from(modules.keys()))
                    if (!paths.includes(path))
                        modules.delete(path);
                for (const path of paths)
                    if (!modules.has(path))
                        modules.set(path, { name: path.slice(root.length + 1), props: null,
                                            version: null, offline: null });
                return paths;
            });
    }

    function loadAccess(path) {
        return moduleCall(path, "GetCallerAccess").then(reply => {
            access = { roles: reply[0], groups: reply[1] };
        });
    }

    function loadProperties(path) {
        if (!mayDo("observe"))
            return Promise.resolve();
        return bus().call(path, "org.freedesktop.DBus.Properties", "GetAll",
                           [busFact("interface")], { timeout: CONTROL_TIMEOUT_MS })
            .then(reply => {
                const module = modules.get(path);
                if (!module)
                    return;
                module.props = {};
                for (const key in reply[0])
                    module.props[key] = reply[0][key].v;
                if (module.props.Online)
                    module.offline = null;
            }, error => {
                const module = modules.get(path);
                if (module)
                    module.propsError = describe(error);
            });
    }

    function loadVersion(path) {
        if (!mayDo("observe"))
            return Promise.resolve();
        return moduleCall(path, "VersionText").then(reply => {
            modules.get(path).version = { text: reply[0] };
        }, error => {
            modules.get(path).version = { error: describe(error) };
        });
    }

    // The connection to the service, made again after the bridge closed it (the
    // service left the bus, or was never on it).
    function bus() {
        if (client !== null)
            return client;
        client = cockpit.dbus(busFact("name"), { bus: "system" });
        client.addEventListener("close", () => {
            client = null;
        });
        client.subscribe({ path_namespace: busFact("modules_path") }, onSignal);
        return client;
    }

    function refreshAll() {
        return listModules()
            .then(paths => {
                if (paths.length > 0 && access === null)
                    return loadAccess(paths[0]).then(() => paths);
                return paths;
            })
            .then(paths => {
                if (selected === null || !modules.has(selected))
                    selected = paths.length > 0 ? paths[0] : null;
                const pending = paths.map(path => {
                    const module = modules.get(path);
                    const reads = [loadProperties(path)];
                    if (module.version === null)
                        reads.push(loadVersion(path));
                    return Promise.all(reads);
                });
                return Promise.all(pending);
            })
            .then(() => {
                absent = null;
                showProblem("");
                render();
            }, error => {
                if (error && error.problem === ABSENT_PROBLEM) {
                    modules.clear();
                    access = null;
                    absent = busFact("name") + " is not on the system bus";
                    showProblem("");
                } else {
                    showProblem("enrolinkd cannot be reached on the system bus: " + describe(error));
                }
                render();
            });
    }

    // -- Signals -----------------------------------------------------------------

    function onSignal(path, iface, signal, args) {
        const module = modules.get(path);
        if (!module)
            return;
        if (iface === "org.freedesktop.DBus.Properties" && signal === "PropertiesChanged") {
            if (args[0] !== busFact("interface") || module.props === null)
                return;
            for (const key in args[1])
                module.props[key] = args[1][key].v;
        } else if (signal === "WentOffline") {
            module.offline = args[1];
            if (module.props)
                module.props.Online = false;
            loadProperties(path).then(render);  // the count of times offline
        } else if (signal === "WentOnline") {
            module.offline = null;
            if (module.props)
                module.props.Online = true;
            module.version = null;
            loadVersion(path).then(render);
        } else if (signal === "UsersChanged") {
            if (path === selected)
                loadUsers();
            return;
        }
        render();
    }

    // -- Drawing ------------------------------------------------------------------

    function element(tag, text, className) {
        const node = document.createElement(tag);
        if (text !== undefined && text !== null)
            node.textContent = text;
        if (className)
            node.className = className;
        return node;
    }

    function stateText(module) {
        const props = module.props;
        if (props === null)
            return module.propsError || "—";
        if (!props.Online)
            return module.offline ? "Offline: " + module.offline : "Offline";
        return props.Answering ? "Online, answering" : "Online, not answering";
    }

    function stateClass(module) {
        if (module.props === null)
            return "state unknown";
        if (!module.props.Online)
            return "state offline";
        return module.props.Answering ? "state good" : "state warning";
    }

    function timeText(microseconds) {
        if (!microseconds)
            return "never";
        return new Date(microseconds / 1000).toLocaleString();
    }

    function callTotals(calls) {
        let ok = 0;
        let failed = 0;
        for (const method in calls)
            for (const outcome in calls[method])
                if (outcome === "ok")
                    ok += calls[method][outcome];
                else
                    failed += calls[method][outcome];
        return { ok, failed };
    }

    function callsText(props) {
        if (props === null)
            return "—";
        const totals = callTotals(props.Calls);
        return totals.ok + " ok, " + totals.failed + " failed";
    }

    function versionText(module) {
        if (module.version === null)
            return "—";
        return module.version.text !== undefined ? module.version.text : module.version.error;
    }

    const SVG = "http://www.w3.org/2000/svg";

    function svgNode(tag, attributes) {
        const node = document.createElementNS(SVG, tag);
        for (const key in attributes)
            node.setAttribute(key, attributes[key]);
        return node;
    }

    function boundLabel(bounds, index) {
        return index < bounds.length ? "≤ " + bounds[index] + " ms" : "> " + bounds[bounds.length - 1] + " ms";
    }

    // The latency histogram as bars, one per bucket: how many calls took how long.
    function latencyPicture(props, width, height, labelled) {
        const counts = props.Latency.map(Number);
        const bounds = props.LatencyBoundsMs;
        const most = Math.max(1, ...counts);
        const bottom = labelled ? height - 16 : height;
        const svg = svgNode("svg", { width, height, viewBox: `0 0 ${width} ${height}`,
                                     role: "img", class: "latency" });
        const total = counts.reduce((sum, count) => sum + count, 0);
        const title = svgNode("title", {});
        title.textContent = total === 0 ? "No calls yet"
            : counts.map((count, index) => boundLabel(bounds, index) + ": " + count)
                .filter((_, index) => counts[index] > 0).join(", ");
        svg.appendChild(title);
        const step = width / counts.length;
        counts.forEach((count, index) => {
            const barHeight = count === 0 ? 0 : Math.max(2, (bottom - 2) * count / most);
            svg.appendChild(svgNode("rect", { x: index * step + 1, y: bottom - barHeight,
                                              width: Math.max(1, step - 2), height: barHeight,
                                              class: "bar" }));
        });
        svg.appendChild(svgNode("line", { x1: 0, y1: bottom, x2: width, y2: bottom, class: "axis" }));
        if (labelled) {
            const anchors = ["start", "middle", "end"];
            [0, Math.floor(counts.length / 2), counts.length - 1].forEach((index, at) => {
                const x = [0, (index + 0.5) * step, width][at];
                const label = svgNode("text", { x, y: height - 3, "text-anchor": anchors[at],
                                                class: "label" });
                label.textContent = boundLabel(bounds, index);
                svg.appendChild(label);
            });
        }
        return svg;
    }

    function moduleRow(path, module) {
        const row = element("tr");
        if (path === selected)
            row.className = "selected";
        row.appendChild(element("th", module.name)).setAttribute("scope", "row");
        row.appendChild(element("td", module.props ? module.props.Device : "—", "device"));
        row.appendChild(element("td", stateText(module), stateClass(module)));
        row.appendChild(element("td", versionText(module)));
        row.appendChild(element("td", module.props ? timeText(module.props.LastAnswer) : "—"));
        row.appendChild(element("td", callsText(module.props)));
        const picture = element("td");
        if (module.props)
            picture.appendChild(latencyPicture(module.props, 96, 24, false));
        row.appendChild(picture);
        const open = element("button", path === selected ? "Shown" : "Show");
        open.type = "button";
        open.setAttribute("aria-label", "Show module " + module.name);
        open.disabled = path === selected;
        open.addEventListener("click", () => select(path));
        const cell = element("td");
        cell.appendChild(open);
        row.appendChild(cell);
        return row;
    }

    function renderAccess() {
        if (absent !== null)
            $("access").textContent = "enrolinkd is not running.";
        if (access === null)
            return;
        const missing = Object.keys(access.groups).filter(role => !mayDo(role));  // the service's order
        let text = access.roles.length === 0 ? "You have no role on enrolinkd."
            : "Your roles: " + access.roles.join(", ") + ".";
        if (missing.length > 0)
            text += " Join group " +
                missing.map(role => access.groups[role] + " for the " + role + " role").join(", ") + ".";
        $("access").textContent = text;
    }

    function renderModules() {
        const body = $("modules").tBodies[0];
        body.replaceChildren(...Array.from(modules.entries(), ([path, module]) => moduleRow(path, module)));
        $("modules").hidden = modules.size === 0;
        $("no-modules").hidden = modules.size !== 0;
        $("no-modules").textContent = (absent ? "enrolinkd is not running (" + absent + "). " : "") +
            NO_MODULE_TEXT;
        if (modules.size > 0 && !mayDo("observe") && access !== null)
            showProblem(joinText("Seeing the modules' state", "observe"));
    }

    // A control the person's roles allow, or disabled with the group to join;
    // also disabled while the module is offline (saying so) or busy.
    function allow(control, hint, role, what, module, busy) {
        const allowed = mayDo(role);
        const offline = module.props !== null && !module.props.Online;
        control.disabled = !allowed || offline || busy;
        if (!allowed)
            hint.textContent = joinText(what, role);
        else
            hint.textContent = offline ? module.name + " is offline: this waits until it is back." : "";
    }

    function renderControls(module) {
        const busy = waiting !== null;
        allow($("verify"), $("verify-hint"), roleOfMethod("Verify"), "Verifying", module, busy);
        allow($("enrol"), $("enrol-hint"), roleOfMethod("Enroll"), "Enrolling", module, busy);
        $("enrol-name").disabled = !mayDo(roleOfMethod("Enroll"));
        $("enrol-attr").disabled = !mayDo(roleOfMethod("Enroll"));
        const deleteAllRole = roleOfMethod("DeleteAllUsers");
        $("delete-all-label").textContent =
            "To delete every user of " + module.name + ", type the module's name (" + module.name + ")";
        $("delete-all-typed").disabled = !mayDo(deleteAllRole);
        allow($("delete-all"), $("delete-all-hint"), deleteAllRole, "Deleting users", module,
              busy || $("delete-all-typed").value !== module.name);
    }

    function userRow(user, module) {
        const row = element("tr");
        row.appendChild(element("td", String(user.id)));
        row.appendChild(element("td", user.name));
        row.appendChild(element("td", String(user.attr)));
        const remove = element("button", "Delete", "danger");
        remove.type = "button";
        remove.setAttribute("aria-label", "Delete user " + user.id);
        remove.disabled = waiting !== null || !mayDo(roleOfMethod("DeleteUser"));
        remove.addEventListener("click", () => confirmDelete(user, module));
        const cell = element("td");
        cell.appendChild(remove);
        row.appendChild(cell);
        return row;
    }

    function renderUsers(module) {
        const table = $("users");
        const note = $("users-note");
        if (!mayDo(roleOfMethod("UserIds"))) {
            table.hidden = true;
            note.textContent = joinText("Seeing the users", roleOfMethod("UserIds"));
            return;
        }
        if (module.usersError) {
            table.hidden = true;
            note.textContent = "The users could not be read: " + module.usersError;
            return;
        }
        table.tBodies[0].replaceChildren(...users.map(user => userRow(user, module)));
        table.hidden = users.length === 0;
        if (usersLoading === selected && users.length === 0)
            note.textContent = "Reading the users…";
        else
            note.textContent = users.length === 0 ? "No user is enrolled on " + module.name + "." : "";
    }

    function renderCounters(module) {
        const props = module.props;
        const picture = $("latency-picture");
        const list = $("counters-list");
        const calls = $("calls").tBodies[0];
        if (props === null) {
            picture.replaceChildren();
            list.replaceChildren();
            calls.replaceChildren();
            $("latency-caption").textContent = mayDo("observe") ? "" : joinText("Seeing the counters", "observe");
            return;
        }
        picture.replaceChildren(latencyPicture(props, 320, 90, true));
        const counted = props.Latency.map(Number).reduce((sum, count) => sum + count, 0);
        const mean = counted === 0 ? "" : ", " + (Number(props.LatencyTotalUs) / counted / 1000).toFixed(1) + " ms on average";
        $("latency-caption").textContent = "Latency of " + counted + " calls" + mean;
        const entries = [
            ["Queue limit", String(props.QueueLimit)],
            ["Times offline", String(props.OfflineTransitions)],
            ["Last failure", props.LastFailure[0] ? props.LastFailure[0] + " at " + timeText(props.LastFailure[1]) : "none"],
        ];
        list.replaceChildren(...entries.flatMap(([term, value]) => [element("dt", term), element("dd", value)]));
        const rows = [];
        for (const method of Object.keys(props.Calls).sort())
            for (const outcome of Object.keys(props.Calls[method]).sort()) {
                const row = element("tr");
                row.appendChild(element("td", method));
                row.appendChild(element("td", outcome));
                row.appendChild(element("td", String(props.Calls[method][outcome])));
                rows.push(row);
            }
        calls.replaceChildren(...rows);
    }

    function render() {
        renderAccess();
        renderModules();
        const module = selected && modules.get(selected);
        $("module").hidden = !module;
        if (!module)
            return;
        $("module-title").textContent = "Module " + module.name;
        $("module-state").textContent = stateText(module);
        $("module-state").className = stateClass(module);
        renderControls(module);
        renderUsers(module);
        renderCounters(module);
    }

    // -- A module's users ---------------------------------------------------------

    function decodeName(base64) {
        const bytes = Uint8Array.from(atob(base64), character => character.charCodeAt(0));
        const end = bytes.indexOf(0);
        return new TextDecoder("utf-8").decode(end < 0 ? bytes : bytes.subarray(0, end));
    }

    function readUsers(path) {
        return moduleCall(path, "UserIds").then(reply => {
            const ids = reply[0];
            // One at a time: the module takes one call at a time anyway.
            return ids.reduce((chain, id) => chain.then(list =>
                moduleCall(path, "User", [id]).then(record =>
                    list.concat([{ id: record[0], name: decodeName(record[1]), attr: record[2] }]))),
            Promise.resolve([]));
        });
    }

    function loadUsers() {
        const path = selected;
        const module = path && modules.get(path);
        if (!module || !mayDo(roleOfMethod("UserIds")))
            return Promise.resolve();
        usersLoading = path;
        return readUsers(path).then(list => {
            if (path !== selected)
                return;
            users = list;
            module.usersError = null;
        }, error => {
            if (path === selected)
                module.usersError = describe(error);
        }).then(() => {
            if (usersLoading === path)
                usersLoading = null;
            render();
        });
    }

    function select(path) {
        selected = path;
        users = [];
        $("outcome").textContent = "";
        render();
        loadUsers();
    }

    // -- Actions --------------------------------------------------------------------

    function tell(text) {
        $("outcome").textContent = text;
    }

    // A long call (enrol, verify), its wait shown against its three budgets,
    // with Cancel (the service's: every call of this page on the module).
    function waitFor(path, method, args, doing) {
        const started = Date.now();
        const expected = threeBudgetsMs(method);
        const progress = $("waiting-progress");
        progress.max = expected;
        progress.value = 0;
        const update = () => {
            const elapsed = Date.now() - started;
            progress.value = Math.min(elapsed, expected);
            $("waiting-text").textContent = doing + ": " + Math.floor(elapsed / 1000) + " s of at most " +
                Math.round(expected / 1000) + " s";
        };
        waiting = { timer: window.setInterval(update, 250), path };
        update();
        $("waiting").hidden = false;
        tell("");
        render();
        return moduleCall(path, method, args).finally(() => {
            window.clearInterval(waiting.timer);
            waiting = null;
            $("waiting").hidden = true;
            render();
        });
    }

    function cancel() {
        if (waiting === null)
            return;
        moduleCall(waiting.path, "Cancel").catch(error => tell("Cancel failed: " + describe(error)));
    }

    // What an action ends with: its outcome in words (`done` of the reply, or
    // `failed` and the failure), then the module's counters read again.
    function act(path, call, done, failed) {
        return call.then(reply => tell(done(reply)), error => tell(failed + ": " + describe(error)))
            .then(() => loadProperties(path))
            .then(render);
    }

    function verify() {
        const path = selected;
        const module = modules.get(path);
        act(path, waitFor(path, "Verify", [], "Verifying on " + module.name),
            reply => "Verified user " + reply[0] + ": " + decodeName(reply[1]) + " (attribute " + reply[2] + ")",
            "Verification failed");
    }

    function enrol(event) {
        event.preventDefault();
        const path = selected;
        const module = modules.get(path);
        const name = $("enrol-name").value;
        const attr = Number($("enrol-attr").value);
        act(path, waitFor(path, "Enroll", [name, attr, 0, 0], "Enrolling " + name + " on " + module.name),
            reply => {
                $("enrol-name").value = "";
                return "Enrolled " + name + " as user " + reply[0];
            }, "Enrolment failed");
    }

    function confirmDelete(user, module) {
        const dialog = $("confirm-delete");
        const path = selected;
        $("confirm-delete-text").textContent =
            "Delete user " + user.id + " (" + user.name + ") from " + module.name + "?";
        dialog.returnValue = "";
        dialog.onclose = () => {
            if (dialog.returnValue !== "delete")
                return;
            act(path, moduleCall(path, "DeleteUser", [user.id]), () => "Deleted user " + user.id,
                "Deleting user " + user.id + " failed");
        };
        dialog.showModal();
        $("confirm-delete-keep").focus();
    }

    function deleteAll(event) {
        event.preventDefault();
        const path = selected;
        const module = modules.get(path);
        if ($("delete-all-typed").value !== module.name)
            return;
        $("delete-all-typed").value = "";
        act(path, moduleCall(path, "DeleteAllUsers"), () => "Deleted every user of " + module.name,
            "Deleting all users failed");
    }

    // -- Start --------------------------------------------------------------------------

    function start() {
        $("verify").addEventListener("click", verify);
        $("enrol-form").addEventListener("submit", enrol);
        $("cancel").addEventListener("click", cancel);
        $("delete-all-form").addEventListener("submit", deleteAll);
        $("delete-all-typed").addEventListener("input", render);
        fetch("protocol.json").then(response => response.json()).then(json => {
            facts = json;
            return refreshAll();
        }).then(() => {
            loadUsers();
            window.setInterval(() => {
                if (!document.hidden)
                    refreshAll();
            }, REFRESH_MS);
        }).catch(error => showProblem("The page could not start: " + describe(error)));
    }

    document.addEventListener("DOMContentLoaded", start);
}());
