/* Script of the starter pages. On the server list: sorting by any heading
   (or, on a phone, by the "Sort" menu), a search box, filters (country,
   game, map, "Has players", "Hide full"), all carried in the link, and live
   updates from the light feed after every poll cycle. On every page: times
   in the visitor's own zone, and a Copy button for each
   "connect host:port" line. No library, no network but the light feed of
   the same site, nothing inline, so the pages keep working under a strict
   Content-Security-Policy (script-src 'self'; connect-src 'self'). Without
   script the pages read as written, in list order, in the poller's time.

   Server text is only ever read with textContent and getAttribute and put
   back with textContent and setAttribute, never as markup, so a player's or
   server's name stays text; so does everything the light feed brings.

   The link (servers.html#...) holds what the visitor chose, and a link
   given to someone else opens the list the same way:
     q=joe              search words (case and accents do not matter)
     sort=players-desc  a column's heading in lower case, "-asc" or "-desc"
     country=DE         the country code ("unknown" for servers without one)
     game=baseq2        the game (mod), map=q2dm1 the map, as the list shows them
     players=1          only servers with players
     notfull=1          no full servers
     fav=1              only the visitor's favourite servers

   Favourite servers (a star before the name) and watched players (a star
   before a player on a server's page) are kept in this browser's
   localStorage only; a watched player who comes online on a live update
   is told in the page, and in a secure context (https, or a page of the
   visitor's own machine), once the visitor allowed it with a click, in a
   notification. */
(function () {
  "use strict";

  var NA = "\u2014";

  function cellText(cell) {
    return cell ? (cell.textContent || "").replace(/\s+/g, " ").trim() : "";
  }

  // Lower case without accents, so "zurich" finds "Zürich".
  function fold(text) {
    return String(text).normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase()
      .replace(/\u00df/g, "ss").replace(/\u00f8/g, "o").replace(/\u0142/g, "l")
      .replace(/\u00e6/g, "ae").replace(/\u0153/g, "oe").replace(/\u0111/g, "d");
  }

  // The value a cell sorts by: its data-sort number when it has one,
  // otherwise the text of its first link (a server's or a map's name), or
  // its whole text.
  function sortKey(cell) {
    if (!cell) return "";
    var number = cell.getAttribute("data-sort");
    if (number !== null && number !== "" && !isNaN(Number(number))) return Number(number);
    return cellText(cell.querySelector("a") || cell).toLowerCase();
  }

  function compare(a, b) {
    if (typeof a === "number" && typeof b === "number") return a - b;
    return String(a).localeCompare(String(b), undefined, { numeric: true, sensitivity: "base" });
  }

  function hashParameters() {
    var result = {};
    location.hash.replace(/^#/, "").split("&").forEach(function (part) {
      var at = part.indexOf("=");
      if (at > 0) {
        try {
          result[decodeURIComponent(part.slice(0, at))] = decodeURIComponent(part.slice(at + 1).replace(/\+/g, " "));
        } catch (e) { /* a broken escape: ignored */ }
      }
    });
    return result;
  }

  function element(name, className, text) {
    var node = document.createElement(name);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The row of controls above a list, with its search box first.
  function searchControls(placeholder, label) {
    var controls = element("div", "controls");
    controls.setAttribute("role", "search");
    var input = element("input");
    input.type = "search";
    input.placeholder = placeholder;
    input.setAttribute("aria-label", label);
    input.autocomplete = "off";
    var searchLabel = element("label", "search");
    searchLabel.appendChild(input);
    controls.appendChild(searchLabel);
    return controls;
  }

  function pad(number) { return (number < 10 ? "0" : "") + number; }

  // "UTC", "UTC+01:00" or "UTC-03:30" of a Date in the visitor's zone.
  function zoneName(date) {
    var offset = -date.getTimezoneOffset();
    if (!offset) return "UTC";
    var minutes = Math.abs(offset);
    return "UTC" + (offset < 0 ? "-" : "+") + pad(Math.floor(minutes / 60)) + ":" + pad(minutes % 60);
  }

  function localStamp(date) {
    return date.getFullYear() + "-" + pad(date.getMonth() + 1) + "-" + pad(date.getDate()) + " " +
      pad(date.getHours()) + ":" + pad(date.getMinutes()) + ":" + pad(date.getSeconds());
  }

  // A time the pages wrote in the poller's zone ("2030-01-02 03:04:05",
  // with any time separator) and that zone ("UTC+01:00"), as a Date.
  function parseStamp(text, zone) {
    var t = /^\s*(\d{4})-(\d\d)-(\d\d) (\d\d)\D(\d\d)\D(\d\d)\s*$/.exec(text);
    var z = /^\s*UTC(?:([+-])(\d\d):(\d\d))?\s*$/.exec(zone || "");
    if (!t || !z) return null;
    var offset = z[1] ? (z[1] === "-" ? -1 : 1) * (Number(z[2]) * 60 + Number(z[3])) : 0;
    return new Date(Date.UTC(+t[1], +t[2] - 1, +t[3], +t[4], +t[5], +t[6]) - offset * 60000);
  }

  // Shows a time element in the visitor's zone; its zone label follows.
  function showLocal(time, date) {
    time.textContent = localStamp(date);
    time.setAttribute("datetime", date.toISOString());
    var parent = time.parentNode;
    var zone = parent && parent.querySelector(".zone");
    if (zone) zone.textContent = "(" + zoneName(date) + ")";
  }

  // The week maps ("when people play") in the visitor's zone: each hour's
  // cell moves by the whole hours between the poller's zone and the
  // visitor's, and the caption names the visitor's zone. Without script
  // the map stays in the poller's zone and says so.
  function localizeWeekMaps() {
    Array.prototype.forEach.call(document.querySelectorAll("svg.weekmap"), function (svg) {
      var figure = svg.closest("figure");
      var label = figure && figure.querySelector(".tz[data-zone]");
      var poller = label && /^\s*UTC(?:([+-])(\d\d):(\d\d))?\s*$/.exec(label.getAttribute("data-zone"));
      if (!poller) return;
      var pollerMinutes = poller[1] ? (poller[1] === "-" ? -1 : 1) * (Number(poller[2]) * 60 + Number(poller[3])) : 0;
      var now = new Date();
      var shift = Math.round((-now.getTimezoneOffset() - pollerMinutes) / 60);
      if (!shift) return;
      // Cells at x = 36 + hour * 18, y = 16 + weekday * 20; their numbers
      // 9 and 13 further in.
      Array.prototype.forEach.call(svg.querySelectorAll("rect, g[text-anchor] text"), function (node) {
        var number = node.localName === "text";
        var x = Number(node.getAttribute("x")) - (number ? 9 : 0) - 36;
        var y = Number(node.getAttribute("y")) - (number ? 13 : 0) - 16;
        if (x < 0 || y < 0 || x % 18 || y % 20) return;
        var cell = ((y / 20) * 24 + x / 18 + shift) % 168;
        if (cell < 0) cell += 168;
        node.setAttribute("x", String(36 + (cell % 24) * 18 + (number ? 9 : 0)));
        node.setAttribute("y", String(16 + Math.floor(cell / 24) * 20 + (number ? 13 : 0)));
      });
      // The busiest hour its description names moves with the cells.
      var desc = svg.querySelector("desc");
      var busiest = desc && /Busiest: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) (\d\d):00/.exec(desc.textContent);
      if (busiest) {
        var days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
        var moved = ((days.indexOf(busiest[1]) * 24 + Number(busiest[2]) + shift) % 168 + 168) % 168;
        desc.textContent = desc.textContent.replace(busiest[0],
          "Busiest: " + days[Math.floor(moved / 24)] + " " + pad(moved % 24) + ":00");
      }
      label.textContent = zoneName(now) + " (yours)";
      label.title = "Moved by " + shift + " h from the poller's zone, " + label.getAttribute("data-zone");
    });
  }

  // The players graphs' time axes in the visitor's zone. Each graph
  // carries its span's ends in UTC (data-from, data-to) and each time label
  // its moment (data-at); the ticks are drawn again where the visitor's
  // clock shows every third hour (a day) or midnight (a week), labelled as
  // the program labels them, and the caption names the visitor's zone.
  // The drawing's plot runs from x = 32 to 472, its ticks from y = 10 to
  // 140, its labels at y = 154. Without script the axis stays in the
  // poller's zone and the caption says which.
  var SVG = "http://www.w3.org/2000/svg";
  var WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
  function graphTicks(from, to, day) {
    var ticks = [];
    var tick = new Date(from);
    tick.setMinutes(0, 0, 0);
    if (!day) tick.setHours(0);
    for (var guard = 0; guard < 200; guard++) {
      if (day) tick = new Date(tick.getTime() + 3600000);
      else tick = new Date(tick.getFullYear(), tick.getMonth(), tick.getDate() + 1);
      if (tick.getTime() > to) break;
      if (tick.getTime() <= from || (day && tick.getHours() % 3)) continue;
      ticks.push({ at: tick, label: day ? pad(tick.getHours()) + ":00" : WEEKDAYS[tick.getDay()] + " " + tick.getDate() });
    }
    return ticks;
  }
  function localizeGraphs() {
    var now = new Date();
    Array.prototype.forEach.call(document.querySelectorAll("svg.graph[data-from][data-to]"), function (svg) {
      var from = Date.parse(svg.getAttribute("data-from")), to = Date.parse(svg.getAttribute("data-to"));
      var grid = svg.querySelector("g.grid");
      var first = svg.querySelector("text[data-at]") || svg.querySelector("g text[text-anchor=end]");
      var labels = first && first.parentNode;
      if (isNaN(from) || isNaN(to) || to <= from || !grid || !labels) return;
      Array.prototype.forEach.call(svg.querySelectorAll("text[data-at]"), function (text) { text.remove(); });
      Array.prototype.forEach.call(grid.querySelectorAll("path"), function (path) {
        if (/V/.test(path.getAttribute("d") || "")) path.remove();
      });
      var x = function (time) { return Math.round((32 + (time - from) * 440 / (to - from)) * 10) / 10; };
      graphTicks(from, to, to - from <= 25 * 3600000).forEach(function (tick) {
        var at = x(tick.at.getTime());
        var line = document.createElementNS(SVG, "path");
        line.setAttribute("d", "M" + at + ",10V140");
        grid.appendChild(line);
        if (at < 50 || at > 462) return; // a label there would leave the drawing
        var text = document.createElementNS(SVG, "text");
        text.setAttribute("x", String(at));
        text.setAttribute("y", "154");
        text.setAttribute("text-anchor", "middle");
        text.setAttribute("data-at", tick.at.toISOString().replace(/\.000Z$/, "Z"));
        text.textContent = tick.label;
        labels.appendChild(text);
      });
      var figure = svg.closest("figure");
      var label = figure && figure.querySelector(".tz[data-zone]");
      if (label) {
        label.textContent = zoneName(now) + " (yours)";
        label.title = "The poller's zone: " + label.getAttribute("data-zone");
      }
    });
  }

  function localizeTimes() {
    // From the moment in UTC where the page carries one (data-at: the
    // poller's offset now may not be the one of that moment), else from
    // the text in the poller's zone now.
    Array.prototype.forEach.call(document.querySelectorAll("time.stamp[data-zone]"), function (time) {
      var at = Date.parse(time.getAttribute("data-at") || "");
      var date = isNaN(at) ? parseStamp(time.textContent, time.getAttribute("data-zone")) : new Date(at);
      if (date) {
        time.title = "Poller's time: " + time.textContent.trim() + " (" + time.getAttribute("data-zone") + ")";
        showLocal(time, date);
      }
    });
  }

  // What the visitor keeps, in this browser only (localStorage; nothing is
  // sent anywhere): favourite servers by their id (host:port), watched
  // players by their name as the game shows it. A browser that keeps
  // nothing (private windows may refuse) still works, for the visit.
  function storedSet(key) {
    var set = new Set();
    function read() {
      set = new Set();
      try {
        var parsed = JSON.parse(window.localStorage.getItem(key) || "[]");
        if (Array.isArray(parsed)) parsed.forEach(function (value) { if (typeof value === "string") set.add(value); });
      } catch (e) { /* nothing kept, or not readable: an empty set */ }
    }
    read();
    return {
      has: function (value) { return set.has(value); },
      values: function () { return Array.from(set); },
      put: function (value, on) {
        if (on) set.add(value); else set.delete(value);
        try { window.localStorage.setItem(key, JSON.stringify(Array.from(set))); } catch (e) { /* kept for this visit */ }
      },
      read: read
    };
  }
  var favourites = storedSet("vexmoor.favourites");
  var watched = storedSet("vexmoor.watched");
  // Watched names compare as the search does: case and accents aside.
  function watching(name) {
    var folded = fold(name);
    return watched.values().some(function (value) { return fold(value) === folded; });
  }
  function setWatched(name, on) {
    var folded = fold(name);
    watched.values().forEach(function (value) { if (fold(value) === folded) watched.put(value, false); });
    if (on) watched.put(name, true);
  }

  // A star that marks a server as a favourite or a player as watched.
  function starButton(label, on, change) {
    var button = element("button", "star");
    button.type = "button";
    function show(state) {
      button.textContent = state ? "\u2605" : "\u2606";
      button.setAttribute("aria-pressed", state ? "true" : "false");
    }
    button.setAttribute("aria-label", label);
    button.title = label;
    show(on);
    button.addEventListener("click", function () {
      var state = button.getAttribute("aria-pressed") !== "true";
      show(state);
      change(state);
    });
    button.showState = show;
    return button;
  }

  // Stars on the players of a table (td.pname): watch or stop watching.
  function starPlayers(body) {
    if (!body) return;
    Array.prototype.forEach.call(body.rows, function (row) {
      var cell = row.querySelector("td.pname");
      if (!cell || cell.classList.contains("more") || cell.querySelector("button.star")) return;
      var name = cellText(cell);
      if (!name) return;
      cell.insertBefore(starButton("Watch " + name, watching(name), function (on) { setWatched(name, on); }),
                        cell.firstChild);
    });
  }

  // Says in the page (and, in a secure context with the visitor's leave,
  // in a notification) when a watched player comes online on a live update.
  // The first feed only says who is on; each one after it tells who came.
  function watchNews(holder) {
    var news = element("p", "watchnews");
    news.setAttribute("role", "status");
    holder.appendChild(news);
    var notify = null;
    if (window.isSecureContext && "Notification" in window && Notification.permission === "default") {
      notify = element("button", "notify", "Tell me in a notification");
      notify.type = "button";
      notify.title = "When a watched player comes online; asks the browser's leave first";
      notify.addEventListener("click", function () {
        Notification.requestPermission().then(function () { notify.hidden = true; });
      });
      holder.appendChild(notify);
    }
    var before = null;
    return function (servers) {
      var now = new Map();
      servers.forEach(function (server) {
        if (!server || server.status !== "online" || !Array.isArray(server.names)) return;
        server.names.forEach(function (name) {
          name = String(name);
          if (watching(name)) now.set(fold(name) + "\n" + server.id, { name: name, server: String(server.name || server.id) });
        });
      });
      if (before) {
        var came = [];
        now.forEach(function (seen, key) { if (!before.has(key)) came.push(seen); });
        if (came.length) {
          var text = came.map(function (seen) { return seen.name + " is now playing on " + seen.server; }).join("; ");
          news.textContent = text + ".";
          if ("Notification" in window && Notification.permission === "granted" && window.isSecureContext) {
            try { new Notification("Quake II servers", { body: text }); } catch (e) { /* told in the page */ }
          }
        }
      }
      before = now;
    };
  }

  function setUpList(table) {
    var body = table.tBodies[0];
    var head = table.tHead && table.tHead.rows[0];
    if (!body || !head) return;
    var rows = Array.prototype.slice.call(body.rows);
    rows.forEach(function (row, index) { row.setAttribute("data-order", String(index)); });
    var striped = rows.some(function (row) { return row.classList.contains("gray"); });
    var state = { column: -1, descending: false, query: "", country: "", game: "", map: "",
                  players: false, notfull: false, favourites: false };
    var headings = Array.prototype.map.call(head.cells, function (cell) { return cellText(cell).toLowerCase(); });

    // What a row shows, read from its cells.
    function rowId(row) {
      var code = row.querySelector("code.connect");
      return code ? cellText(code).replace(/^connect\s+/, "") : "";
    }
    function rowCountry(row) {
      var flag = row.querySelector("td.name img.flag");
      var code = flag ? flag.getAttribute("alt") || "" : "";
      return { code: code || "unknown", name: flag ? flag.getAttribute("title") || code : "" };
    }
    function rowPlayers(row) {
      var cell = row.querySelector("td.plays");
      return cell ? Number(cell.getAttribute("data-sort")) || 0 : 0;
    }
    function online(row) { return !!row.querySelector(".stat.on"); }
    function rowFull(row) { return cellText(row.querySelector("span.full")) !== ""; }
    function rowValue(row, name) {
      var text = cellText(row.querySelector("td." + name));
      return text === NA ? "" : text;
    }

    // The controls go above the list; they only exist with script.
    var controls = searchControls("Server, map, player, country...",
                                  "Search servers by any shown column or player");
    var input = controls.querySelector("input");

    function picker(label, all) {
      var wrap = element("label", "pick");
      wrap.appendChild(element("span", "", label));
      var select = element("select");
      select.appendChild(new Option(all, ""));
      wrap.appendChild(select);
      controls.appendChild(wrap);
      return select;
    }
    function toggle(label) {
      var wrap = element("label", "toggle");
      var box = element("input");
      box.type = "checkbox";
      wrap.appendChild(box);
      wrap.appendChild(document.createTextNode(" " + label));
      controls.appendChild(wrap);
      return box;
    }
    var countrySelect = picker("Country", "All countries");
    var gameSelect = picker("Game", "All games");
    var mapSelect = picker("Map", "All maps");
    var playersBox = toggle("Has players");
    var fullBox = toggle("Hide full");
    var favouritesBox = toggle("Favourites");
    // On phones the headings are gone: the same sort as a menu.
    var sortSelect = picker("Sort", "List order");
    sortSelect.parentNode.classList.add("sortpick");
    headings.forEach(function (name, index) {
      if (!name || name === "#") return;
      var numeric = head.cells[index].classList.contains("num");
      var label = cellText(head.cells[index]);
      sortSelect.appendChild(new Option(label + (numeric ? ", most first" : ", A to Z"), name + (numeric ? "-desc" : "-asc")));
      sortSelect.appendChild(new Option(label + (numeric ? ", fewest first" : ", Z to A"), name + (numeric ? "-asc" : "-desc")));
    });
    var count = element("span", "shown");
    count.setAttribute("aria-live", "polite");
    controls.appendChild(count);
    var liveState = element("span", "livestate");
    controls.appendChild(liveState);
    var holder = table.closest(".scroll") || table;
    holder.parentNode.insertBefore(controls, holder);
    // Said where the rows would be when the search and filters leave none.
    var noMatch = element("p", "nomatch", "No server matches the search and filters.");
    noMatch.hidden = true;
    holder.parentNode.insertBefore(noMatch, holder.nextSibling);

    // The choices of a filter menu: the values the rows show, with how many
    // servers show each; a value the link asks for stays even when no
    // server shows it now.
    function fillPicker(select, values, wanted) {
      var counts = {};
      var labels = {};
      values.forEach(function (value) {
        if (!value.key) return;
        counts[value.key] = (counts[value.key] || 0) + 1;
        labels[value.key] = value.label;
      });
      if (wanted && !counts[wanted]) { counts[wanted] = 0; labels[wanted] = wanted; }
      var keys = Object.keys(counts).sort(function (a, b) { return compare(labels[a].toLowerCase(), labels[b].toLowerCase()); });
      while (select.options.length > 1) select.remove(1);
      keys.forEach(function (key) { select.appendChild(new Option(labels[key] + " (" + counts[key] + ")", key)); });
      select.value = wanted || "";
    }
    function fillPickers() {
      fillPicker(countrySelect, rows.map(function (row) {
        var country = rowCountry(row);
        return { key: country.code, label: country.name || country.code };
      }), state.country);
      fillPicker(gameSelect, rows.map(function (row) {
        var game = rowValue(row, "game");
        return { key: game, label: game };
      }), state.game);
      fillPicker(mapSelect, rows.map(function (row) {
        var map = online(row) ? rowValue(row, "map") : "";
        return { key: map, label: map };
      }), state.map);
    }

    function favourite(row) { return favourites.has(rowId(row)); }

    function matches(row) {
      if (state.favourites && !favourite(row)) return false;
      if (state.country && rowCountry(row).code !== state.country) return false;
      if (state.game && rowValue(row, "game") !== state.game) return false;
      if (state.map && (!online(row) || rowValue(row, "map") !== state.map)) return false;
      if (state.players && !(online(row) && rowPlayers(row) > 0)) return false;
      if (state.notfull && online(row) && rowFull(row)) return false;
      if (!state.query) return true;
      var country = rowCountry(row);
      var text = fold(Array.prototype.map.call(row.cells, cellText).join(" ") + " " + country.name + " " +
                      country.code + " " + (row.getAttribute("data-who") || ""));
      return fold(state.query).split(/\s+/).every(function (word) { return text.indexOf(word) >= 0; });
    }

    function sortName() {
      return state.column >= 0 ? headings[state.column] + (state.descending ? "-desc" : "-asc") : "";
    }

    function show() {
      var ordered = rows.slice();
      if (state.column >= 0) {
        ordered.sort(function (a, b) {
          // Favourites first, each part in the chosen order.
          if (favourite(a) !== favourite(b)) return favourite(a) ? -1 : 1;
          var result = compare(sortKey(a.cells[state.column]), sortKey(b.cells[state.column]));
          if (state.descending) result = -result;
          // Equal keys keep the list's own order.
          return result || Number(a.getAttribute("data-order")) - Number(b.getAttribute("data-order"));
        });
      } else {
        ordered.sort(function (a, b) {
          if (favourite(a) !== favourite(b)) return favourite(a) ? -1 : 1;
          return Number(a.getAttribute("data-order")) - Number(b.getAttribute("data-order"));
        });
      }
      // Rows move only where the order changed; a focused control that
      // moved with its row gets its focus back.
      var focused = document.activeElement;
      var scrollX = window.scrollX, scrollY = window.scrollY;
      ordered.forEach(function (row, index) {
        if (body.rows[index] !== row) body.insertBefore(row, body.rows[index] || null);
      });
      if (focused && focused !== document.activeElement && document.contains(focused)) focused.focus({ preventScroll: true });
      if (window.scrollX !== scrollX || window.scrollY !== scrollY) window.scrollTo(scrollX, scrollY);
      var visible = 0;
      ordered.forEach(function (row) {
        var shown = matches(row);
        row.hidden = !shown;
        if (shown) {
          if (striped) row.classList.toggle("gray", visible % 2 === 0);
          visible++;
        }
      });
      var filtered = state.query || state.country || state.game || state.map || state.players || state.notfull ||
                     state.favourites;
      count.textContent = filtered ? visible + " of " + rows.length + " servers" : "";
      noMatch.hidden = !(filtered && visible === 0 && rows.length > 0);
      Array.prototype.forEach.call(head.cells, function (cell, index) {
        if (index === state.column) cell.setAttribute("aria-sort", state.descending ? "descending" : "ascending");
        else cell.removeAttribute("aria-sort");
      });
      sortSelect.value = sortName();
      if (sortSelect.value !== sortName()) sortSelect.value = "";
    }

    // The link follows every change the visitor makes, without a new entry
    // in the history for each key pressed.
    function writeLink() {
      var parts = [];
      var add = function (key, value) { if (value) parts.push(key + "=" + encodeURIComponent(value)); };
      add("q", state.query);
      add("sort", sortName());
      add("country", state.country);
      add("game", state.game);
      add("map", state.map);
      add("players", state.players ? "1" : "");
      add("notfull", state.notfull ? "1" : "");
      add("fav", state.favourites ? "1" : "");
      var hash = parts.length ? "#" + parts.join("&") : "";
      if (hash !== location.hash && !(hash === "" && location.hash === "#")) {
        try { history.replaceState(history.state, "", location.pathname + location.search + hash); }
        catch (e) { /* a page opened from a file may refuse: the list still works */ }
      }
    }

    function changed() { show(); writeLink(); }

    function applySort(text) {
      state.column = -1;
      state.descending = false;
      var parts = /^(.*?)(?:-(asc|desc))?$/.exec(String(text || "").toLowerCase());
      headings.forEach(function (name, index) {
        if (parts[1] && name === parts[1]) {
          state.column = index;
          state.descending = parts[2] ? parts[2] === "desc" : head.cells[index].classList.contains("num");
        }
      });
    }

    function readLink() {
      var wanted = hashParameters();
      state.query = (wanted.q || "").trim();
      if (input.value.trim() !== state.query) input.value = wanted.q || "";
      applySort(wanted.sort);
      state.country = wanted.country || "";
      state.game = wanted.game || "";
      state.map = wanted.map || "";
      state.players = wanted.players === "1";
      state.notfull = wanted.notfull === "1";
      state.favourites = wanted.fav === "1";
      favouritesBox.checked = state.favourites;
      playersBox.checked = state.players;
      fullBox.checked = state.notfull;
      fillPickers();
      show();
    }

    // Every heading becomes a button that sorts by its column; a second
    // click turns the order round.
    Array.prototype.forEach.call(head.cells, function (cell, index) {
      var button = document.createElement("button");
      button.type = "button";
      button.className = "sort";
      while (cell.firstChild) button.appendChild(cell.firstChild);
      cell.appendChild(button);
      button.addEventListener("click", function () {
        if (state.column === index) state.descending = !state.descending;
        else {
          state.column = index;
          // Numbers read best from the highest, names from A.
          state.descending = cell.classList.contains("num");
        }
        changed();
      });
    });
    input.addEventListener("input", function () { state.query = input.value.trim(); changed(); });
    countrySelect.addEventListener("change", function () { state.country = countrySelect.value; changed(); });
    gameSelect.addEventListener("change", function () { state.game = gameSelect.value; changed(); });
    mapSelect.addEventListener("change", function () { state.map = mapSelect.value; changed(); });
    playersBox.addEventListener("change", function () { state.players = playersBox.checked; changed(); });
    fullBox.addEventListener("change", function () { state.notfull = fullBox.checked; changed(); });
    favouritesBox.addEventListener("change", function () { state.favourites = favouritesBox.checked; changed(); });
    // A star before each server's name: a favourite, kept in this browser.
    rows.forEach(function (row) {
      var cell = row.querySelector("td.name");
      var link = cell && cell.querySelector("a");
      if (!cell || !link) return;
      var star = starButton("Favourite: " + cellText(link), favourite(row), function (on) {
        favourites.put(rowId(row), on);
        changed();
      });
      cell.insertBefore(star, cell.firstChild);
    });
    // Another tab of the same site changed them: shown here too.
    window.addEventListener("storage", function (event) {
      if (event.key !== "vexmoor.favourites" && event.key !== "vexmoor.watched") return;
      favourites.read();
      watched.read();
      rows.forEach(function (row) {
        var star = row.querySelector("td.name button.star");
        if (star) star.showState(favourite(row));
      });
      show();
    });
    var news = watchNews(controls);
    // The watched players, each with a button that stops watching.
    var list = element("p", "watching");
    controls.appendChild(list);
    function showWatched() {
      while (list.firstChild) list.removeChild(list.firstChild);
      var names = watched.values();
      list.hidden = names.length === 0;
      if (!names.length) return;
      list.appendChild(document.createTextNode("Watching: "));
      names.forEach(function (name) {
        var stop = element("button", "unwatch", name + " \u00d7");
        stop.type = "button";
        stop.setAttribute("aria-label", "Stop watching " + name);
        stop.addEventListener("click", function () { setWatched(name, false); showWatched(); });
        list.appendChild(stop);
      });
    }
    showWatched();
    window.addEventListener("storage", showWatched);
    sortSelect.addEventListener("change", function () { applySort(sortSelect.value); changed(); });
    window.addEventListener("hashchange", readLink);
    readLink();

    setUpLive(document.body.getAttribute("data-feed"), liveList({
      rows: rows, rowId: rowId, liveState: liveState,
      refresh: function (servers) { fillPickers(); show(); news(servers); }
    }));
  }

  var SVG_NS = "http://www.w3.org/2000/svg";
  var IPV4 = /^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;
  var defaultStatus = { on: "Online", off: "Offline", bad: "Bad host" };

  function own(object, key) { return Object.prototype.hasOwnProperty.call(object, key); }
  function setText(node, text) { if (node && node.textContent !== text) node.textContent = text; }
  function cut(text) { return /\u2026$/.test(text); }
  function statusKind(server) {
    return server.status === "online" ? "on" : server.status === "badhost" ? "bad" : "off";
  }

  // The quake2:// address of a server of the feed, made only of its numeric
  // fields (a dotted IPv4 address and a port), and only for one that
  // answered: never of a name or of anything a server sent.
  function joinHref(server) {
    var port = server.port;
    if (server.status !== "online" || typeof server.address !== "string" || !IPV4.test(server.address) ||
        typeof port !== "number" || port % 1 !== 0 || port < 1 || port > 65535) return "";
    return "quake2://" + server.address + ":" + port;
  }

  // The join link beside a connect line (after its Copy button): made,
  // changed or taken away.
  function setJoin(code, href) {
    if (!code || !code.parentNode) return;
    var holder = code.parentNode;
    var link = holder.querySelector("a.join");
    if (!href) {
      if (link) holder.removeChild(link);
      return;
    }
    if (!link) {
      link = element("a", "join", "Join");
      link.title = "Open in the game";
      holder.appendChild(link);
    }
    if (link.getAttribute("href") !== href) link.setAttribute("href", href);
  }

  // The 24-hour line drawn again from the feed's half hours, as the
  // program draws it: oldest first, null where there was no answer.
  function number(value) { return String(Math.round(value * 10) / 10); }
  function setLine(svg, points) {
    if (!svg || !Array.isArray(points)) return;
    var most = points.map(function (value) { return typeof value === "number" && value >= 0 ? value : -1; });
    var peak = most.reduce(function (a, b) { return Math.max(a, b); }, 0);
    var top = Math.max(peak, 1);
    var last = most.length - 1;
    var d = "";
    var open = false;
    most.forEach(function (value, i) {
      if (value < 0) { open = false; return; }
      d += (open ? "L" : "M") + number(1 + i * 98 / Math.max(last, 1)) + "," + number(21 - value * 18 / top);
      if (!open && (i === last || most[i + 1] < 0)) d += "h1";
      open = true;
    });
    var line = null, base = null;
    Array.prototype.forEach.call(svg.querySelectorAll("path"), function (path) {
      if (/^M1,21\.5H/.test(path.getAttribute("d") || "")) base = path;
      else line = path;
    });
    if (d) {
      if (!line) {
        line = document.createElementNS(SVG_NS, "path");
        line.setAttribute("fill", "none");
        line.setAttribute("stroke", "#2a6db5");
        line.setAttribute("stroke-width", "1.5");
        svg.insertBefore(line, base || svg.querySelector("text"));
      }
      if (line.getAttribute("d") !== d) line.setAttribute("d", d);
    } else if (line) {
      line.parentNode.removeChild(line);
    }
    setText(svg.querySelector("text"), d ? "max " + peak : "none");
  }

  // A flag as the pages would show it now: the feed names the file the
  // program found ("de", or the fall-back such as "unknown"), so no flag
  // is asked for that is not there. A feed without that name: the code's
  // flag, the one for "unknown" once it fails (and never asked again).
  var missingFlags = new Set();
  function setFlag(flag, server, keepAlt) {
    if (!flag) return;
    var code = server.country || "unknown";
    var file = typeof server.flag === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(server.flag) ? server.flag : "";
    if (!file) {
      file = code.toLowerCase();
      if (missingFlags.has(file)) file = "unknown";
    }
    var src = "flags/" + file + ".png";
    if (flag.getAttribute("src") !== src) {
      if (!server.flag) {
        flag.addEventListener("error", function () {
          missingFlags.add(file);
          if (!/\/unknown\.png$/.test(flag.getAttribute("src"))) flag.setAttribute("src", "flags/unknown.png");
        }, { once: true });
      }
      flag.setAttribute("src", src);
    }
    if (!keepAlt && flag.getAttribute("alt") !== code) flag.setAttribute("alt", code);
    if (flag.getAttribute("title") !== null || !keepAlt) flag.setAttribute("title", server.countryName || "");
  }

  // The links of the maps and games, as the pages were written with them:
  // a Map, so that no name (constructor, __proto__, toString) reaches a
  // property of an object.
  function readLinks(root) {
    var links = { map: new Map(), game: new Map() };
    ["map", "game"].forEach(function (name) {
      Array.prototype.forEach.call(root.querySelectorAll("td." + name + " a, figure.preview figcaption a"), function (link) {
        if (name === "map" || link.closest("td." + name)) links[name].set(cellText(link), link.getAttribute("href"));
      });
    });
    return links;
  }

  // A map or game cell: linked as the feed says (its mapUrl or gameUrl),
  // or, from a feed without them, as the pages link that name elsewhere;
  // plain text when there is no link.
  function setLinked(cell, links, name, text, href) {
    if (!cell || !text) return;
    if (typeof href !== "string") href = links[name].get(text) || "";
    var link = cell.querySelector("a");
    if (cellText(cell) === text && (link ? link.getAttribute("href") || "" : "") === href) return;
    while (cell.firstChild) cell.removeChild(cell.firstChild);
    if (href) {
      link = document.createElement("a");
      link.setAttribute("href", href);
      link.setAttribute("target", "_blank");
      link.textContent = text;
      cell.appendChild(link);
    } else {
      cell.textContent = text;
    }
  }

  // A status badge ("stat on", "stat off", "stat bad" of the starter
  // settings), in the operator's words where the page shows them.
  function setStatus(holder, kind, words) {
    if (!holder) return;
    var stat = holder.querySelector(".stat");
    if (stat) {
      stat.classList.remove("on", "off", "bad");
      stat.classList.add(kind);
      setText(stat, words[kind] || defaultStatus[kind]);
    } else {
      setText(holder, words[kind] || defaultStatus[kind]);
    }
  }
  function readStatusWords(root) {
    var words = {};
    Array.prototype.forEach.call(root.querySelectorAll(".stat"), function (stat) {
      ["on", "off", "bad"].forEach(function (kind) {
        if (stat.classList.contains(kind) && !words[kind]) words[kind] = stat.textContent;
      });
    });
    return words;
  }

  // One row of the list from its server in the feed.
  function listUpdater(links, words) {
    return function updateRow(row, server) {
      var kind = statusKind(server);
      setStatus(row.querySelector("td.stat"), kind, words);
      var name = row.querySelector("td.name a");
      // A cut name keeps the whole one the page was written with.
      if (name && server.name && !cut(server.name)) setText(name, server.name);
      setFlag(row.querySelector("td.name img.flag"), server, false);
      if (own(server, "address")) setJoin(row.querySelector("code.connect"), joinHref(server));
      if (kind === "on") {
        setLinked(row.querySelector("td.map"), links, "map", server.map, server.mapUrl);
        setLinked(row.querySelector("td.game"), links, "game", server.game, server.gameUrl);
        var version = row.querySelector("td.ver");
        if (version && server.version && !cut(server.version)) setText(version, server.version);
        var plays = row.querySelector("td.plays");
        if (plays && server.players !== null) {
          plays.setAttribute("data-sort", String(server.players));
          setText(plays.querySelector(".live"), server.players + "/" + (typeof server.limit === "number" ? server.limit : 0));
          setText(plays.querySelector("span.full"), server.full ? "full" : "");
        }
        var ping = row.querySelector("td.ping");
        if (ping && server.ping !== null) {
          ping.setAttribute("data-sort", String(server.ping));
          setText(ping.querySelector(".live"), server.ping + " ms");
        }
        var names = Array.isArray(server.names) ? server.names.map(String) : [];
        var more = Math.max(Number(server.named) || names.length, names.length) - Math.min(names.length, 5);
        var who = names.slice(0, 5).join(", ") + (more > 0 ? " +" + more + " more" : "");
        setText(row.querySelector("td.name .who"), who || NA);
        row.setAttribute("data-who", names.join("\n"));
      }
      setLine(row.querySelector("svg.line24h"), server.line24h);
    };
  }

  // A server's own page from its server in the feed: what the page marks
  // "live", its status, the times of the last poll, the players.
  function updatePage(server, generated, links, words) {
    var kind = statusKind(server);
    var wasOn = !!document.querySelector("header .sub .stat.on");
    Array.prototype.forEach.call(document.querySelectorAll("header .sub, table.details td.stat"), function (holder) {
      setStatus(holder, kind, words);
    });
    var heading = document.querySelector("header h1");
    // The name: what follows the flag (the star and the flag stay).
    var headingName = function () {
      var flag = heading.querySelector("img.flag"), text = "";
      for (var node = flag ? flag.nextSibling : heading.firstChild; node; node = node.nextSibling) text += node.textContent;
      return text.replace(/\s+/g, " ").trim();
    };
    if (heading && server.name && !cut(server.name) && headingName() !== server.name) {
      var flag = heading.querySelector("img.flag");
      while (heading.lastChild && heading.lastChild !== flag) heading.removeChild(heading.lastChild);
      heading.appendChild(document.createTextNode((flag ? " " : "") + server.name));
    }
    Array.prototype.forEach.call(document.querySelectorAll("img.flag"), function (flag) {
      setFlag(flag, server, flag.getAttribute("alt") === "");
    });
    var polled = document.querySelector("time.stamp.polled");
    if (polled) showLocal(polled, generated);
    Array.prototype.forEach.call(document.querySelectorAll(".notice"), function (notice) {
      var time = notice.querySelector("time.stamp");
      if (time) showLocal(time, generated);
    });
    if (own(server, "address")) setJoin(document.querySelector("table.details code.connect"), joinHref(server));
    if (kind !== "on") return;
    var seen = document.querySelector("time.stamp.seen");
    if (seen) showLocal(seen, generated);
    var since = document.querySelector("time.stamp.since");
    if (since && !wasOn) showLocal(since, generated);
    if (typeof server.address === "string" && IPV4.test(server.address))
      setText(document.querySelector("table.details td.addr"), server.address + ", port " + server.port);
    setLinked(document.querySelector("table.details td.map"), links, "map", server.map, server.mapUrl);
    setLinked(document.querySelector("table.details td.game"), links, "game", server.game, server.gameUrl);
    var caption = document.querySelector("figure.preview figcaption");
    setLinked(caption, links, "map", server.map, server.mapUrl);
    var preview = document.querySelector("figure.preview img");
    if (preview && typeof server.preview === "string" && server.preview && !/[\/\\]/.test(server.preview)) {
      var src = "maps/" + server.preview + ".png";
      if (preview.getAttribute("src") !== src) preview.setAttribute("src", src);
      preview.setAttribute("alt", "Preview of " + server.map);
    }
    var version = document.querySelector("table.details td.ver");
    if (version && server.version && !cut(server.version)) setText(version, server.version);
    var plays = document.querySelector("table.details td.plays");
    if (plays && server.players !== null) {
      setText(plays.querySelector(".n"), server.players + " of " + (typeof server.limit === "number" ? server.limit : 0));
      setText(plays.querySelector("span.full"), server.full ? "full" : "");
    }
    var ping = document.querySelector("table.details td.ping");
    if (ping && server.ping !== null) {
      setText(ping.querySelector(".n"), server.ping + " ms");
      // The other count of the ping is not in the feed: not shown stale.
      var note = ping.querySelector(".note");
      if (note) note.hidden = true;
    }
    var box = document.querySelector("table.players");
    if (box && box.tBodies[0] && Array.isArray(server.names)) {
      var body = box.tBodies[0];
      var scores = Array.isArray(server.scores) ? server.scores : [];
      var rows = server.names.map(function (name, i) {
        var pair = Array.isArray(scores[i]) ? scores[i] : [];
        var row = document.createElement("tr");
        row.appendChild(element("td", "pname", String(name)));
        row.appendChild(element("td", "num", typeof pair[0] === "number" ? String(pair[0]) : NA));
        row.appendChild(element("td", "num", typeof pair[1] === "number" ? String(pair[1]) : NA));
        return row;
      });
      var more = (Number(server.named) || 0) - rows.length;
      if (more > 0) {
        var row = document.createElement("tr");
        var cell = element("td", "pname more", "+" + more + " more");
        cell.colSpan = 3;
        row.appendChild(cell);
        rows.push(row);
      }
      // The rows' text without their stars.
      var shown = function (row) {
        return Array.prototype.map.call(row.cells, function (cell) {
          return Array.prototype.filter.call(cell.childNodes, function (node) {
            return !(node.classList && node.classList.contains("star"));
          }).map(function (node) { return node.textContent; }).join("");
        }).join("\n");
      };
      var same = rows.length === body.rows.length && rows.every(function (row, i) {
        return shown(row) === shown(body.rows[i]);
      });
      if (!same) {
        while (body.firstChild) body.removeChild(body.firstChild);
        rows.forEach(function (row) { body.appendChild(row); });
      }
      var count = box.closest(".box") && box.closest(".box").querySelector("h2 .count");
      if (count && server.players !== null) setText(count, String(server.players));
    }
  }

  // Live updates: after every poll cycle the page fetches the light feed
  // that the poller writes beside it (the body's data-feed names it) and
  // updates itself in place; view.apply(feed, generated) does the page's
  // part and says whether the list of servers changed.
  function setUpLive(feedName, view) {
    if (!feedName || !window.fetch || location.protocol === "file:") return;
    var footerTime = document.querySelector("footer time.stamp");
    var generated = null; // time of the data shown, from the feed
    var failed = false;
    var skew = 0;         // the web server's clock minus the visitor's
    var stale = 0;        // fetches in a row that brought nothing new
    var timer = null;
    var liveState = view.liveState;

    function minutesAgo() {
      if (!generated) return "";
      var minutes = Math.floor((Date.now() + skew - generated.getTime()) / 60000);
      return minutes < 1 ? "just now" : minutes === 1 ? "1 min ago" : minutes + " min ago";
    }
    function tell() {
      if (!generated) return;
      liveState.classList.toggle("failed", failed);
      setText(liveState, failed ? "Could not update; " + view.what + " is from " + minutesAgo()
                                : "Updated " + minutesAgo());
    }

    function apply(feed) {
      var listChanged = view.apply(feed, generated);
      document.body.classList.toggle("listchanged", listChanged);
      if (footerTime) showLocal(footerTime, generated);
    }

    function schedule(feed, fresh) {
      var interval = Math.max(Number(feed && feed.interval) || 300, 1) * 1000;
      var slack = Math.min(Math.max(interval / 10, 1000), 30000);
      var delay;
      if (fresh && generated) {
        stale = 0;
        delay = generated.getTime() + interval + slack - (Date.now() + skew);
        if (delay < 1000) delay = Math.min(interval, 60000);
      } else {
        // Nothing new yet (or the fetch failed): ask again, less often each time.
        stale++;
        delay = Math.min(interval, 15000 * stale);
      }
      clearTimeout(timer);
      timer = setTimeout(load, delay);
    }

    function load() {
      var got = null;
      fetch(feedName, { cache: "no-cache", credentials: "same-origin" }).then(function (response) {
        if (!response.ok) throw new Error("HTTP " + response.status);
        var date = Date.parse(response.headers.get("Date") || "");
        if (!isNaN(date)) skew = date - Date.now();
        return response.json();
      }).then(function (feed) {
        got = feed;
        var made = new Date(Date.parse(feed.generated));
        if (isNaN(made.getTime())) throw new Error("no time in the feed");
        var fresh = !generated || made.getTime() !== generated.getTime();
        generated = made;
        failed = false;
        if (fresh) apply(feed);
        tell();
        schedule(feed, fresh);
      }).catch(function () {
        // What is shown stays; the visitor is told it may be old.
        if (generated) { failed = true; tell(); }
        schedule(got, false);
      });
    }

    setInterval(tell, 30000);
    load();
  }

  // The list's part of a live update: every row from its server.
  function liveList(list) {
    var updateRow = listUpdater(readLinks(document), readStatusWords(document));
    return {
      liveState: list.liveState,
      what: "the list",
      apply: function (feed) {
        var byId = new Map();
        list.rows.forEach(function (row) { byId.set(list.rowId(row), row); });
        var seen = 0;
        var servers = Array.isArray(feed.servers) ? feed.servers : [];
        servers.forEach(function (server) {
          var row = server && byId.get(String(server.id));
          if (row) { updateRow(row, server); seen++; }
        });
        var totals = feed.totals || {};
        ["servers", "online", "players"].forEach(function (key) {
          var node = document.querySelector("[data-total=\"" + key + "\"]");
          if (node && typeof totals[key] === "number") setText(node, String(totals[key]));
        });
        list.refresh(servers);
        return seen !== list.rows.length || servers.length !== list.rows.length;
      }
    };
  }

  // A server's own page, live: found in the feed by its connect line.
  function setUpPage() {
    starPlayers(document.querySelector("table.players tbody"));
    var feedName = document.body.getAttribute("data-feed");
    var code = document.querySelector("table.details code.connect") || document.querySelector("code.connect");
    if (!feedName || !code) return;
    var id = cellText(code).replace(/^connect\s+/, "");
    // The same star as on the list: a favourite server, first there.
    var heading = document.querySelector("header h1");
    if (heading) {
      heading.insertBefore(starButton("Favourite: " + cellText(heading), favourites.has(id), function (on) {
        favourites.put(id, on);
      }), heading.firstChild);
    }
    var links = readLinks(document);
    var words = readStatusWords(document);
    var liveState = element("p", "livestate");
    var sub = document.querySelector("header .sub");
    if (sub) sub.parentNode.insertBefore(liveState, sub.nextSibling);
    else document.body.insertBefore(liveState, document.body.firstChild);
    var news = watchNews(liveState.parentNode.insertBefore(element("div", "watch"), liveState.nextSibling));
    setUpLive(feedName, {
      liveState: liveState,
      what: "this page",
      apply: function (feed, generated) {
        var servers = Array.isArray(feed.servers) ? feed.servers : [];
        var server = servers.find(function (s) { return s && String(s.id) === id; });
        if (!server) return true;
        updatePage(server, generated, links, words);
        starPlayers(document.querySelector("table.players tbody"));
        news(servers);
        return false;
      }
    });
  }

  // The players page (players.html): every player of the players feed
  // (the body's data-players names it), most recently seen first, watched
  // players before the others; a search that ignores case and accents
  // (carried in the link as #q=...); shown a few hundred at a time, so
  // tens of thousands of names open at once on a phone. "Now on" follows
  // the light feed (data-feed) as the list does.
  function setUpPlayers() {
    var table = document.querySelector("table.seen");
    var body = table && table.tBodies[0];
    var feedName = document.body.getAttribute("data-players");
    if (!body || !feedName) return;
    var Page = 100;
    var servers = [];
    var players = [];   // { name, folded, last, lastServer, most, now }
    var shown = Page;
    var query = "";

    var controls = searchControls("Player name...", "Search players by name");
    var input = controls.querySelector("input");
    var count = element("span", "shown");
    count.setAttribute("aria-live", "polite");
    controls.appendChild(count);
    var liveState = element("span", "livestate");
    controls.appendChild(liveState);
    var holder = table.closest(".scroll") || table;
    holder.parentNode.insertBefore(controls, holder);
    var news = watchNews(controls);
    var noMatch = element("p", "nomatch", "No player matches the search.");
    noMatch.hidden = true;
    holder.parentNode.insertBefore(noMatch, holder.nextSibling);
    var more = element("button", "more", "Show more");
    more.type = "button";
    more.hidden = true;
    noMatch.parentNode.insertBefore(more, noMatch.nextSibling);

    function serverLink(index) {
      var server = servers[index];
      if (!server) return document.createTextNode(NA);
      var name = String(server.name || server.id || "");
      if (typeof server.page === "string" && server.page && !/[\/\\:]/.test(server.page)) {
        var link = element("a", "", name);
        link.setAttribute("href", server.page);
        return link;
      }
      return document.createTextNode(name);
    }
    // A cell and the one element that holds what it shows, so that on a
    // phone's card the label and the value stay two columns.
    function cell(label, className) {
      var td = element("td", className);
      td.setAttribute("data-label", label);
      td.value = td.appendChild(element("span", "value"));
      return td;
    }
    function row(player) {
      var tr = document.createElement("tr");
      var name = cell("Player", "pname");
      name.value.appendChild(starButton("Watch " + player.name, watching(player.name), function (on) {
        setWatched(player.name, on);
      }));
      name.value.appendChild(element("span", "name", player.name));
      var now = cell("Now on", "now");
      now.value.appendChild(player.now >= 0 ? serverLink(player.now) : document.createTextNode(NA));
      var last = cell("Last seen", "last");
      var when = element("time", "seen");
      var date = new Date(player.last * 1000);
      if (!isNaN(date.getTime())) {
        when.textContent = localStamp(date);
        when.setAttribute("datetime", date.toISOString());
        when.title = zoneName(date);
      }
      last.value.appendChild(when);
      last.value.appendChild(document.createTextNode(" on "));
      last.value.appendChild(serverLink(player.lastServer));
      var most = cell("Seen most on", "most");
      player.most.slice(0, 3).forEach(function (index, i) {
        if (i) most.value.appendChild(document.createTextNode(", "));
        most.value.appendChild(serverLink(index));
      });
      [name, now, last, most].forEach(function (td) { tr.appendChild(td); });
      if (player.now >= 0) tr.classList.add("on");
      return tr;
    }

    // A name folded for the search once it is first searched for, not
    // before: the page opens without folding every name.
    function folded(player) {
      if (player.folded === null) player.folded = fold(player.name);
      return player.folded;
    }
    function matching() {
      var words = fold(query).split(/\s+/).filter(Boolean);
      var marked = new Set(watched.values().map(fold));
      var watchedFirst = [], others = [];
      players.forEach(function (player) {
        if (words.length && !words.every(function (word) { return folded(player).indexOf(word) >= 0; })) return;
        (marked.size && marked.has(folded(player)) ? watchedFirst : others).push(player);
      });
      return watchedFirst.concat(others);
    }
    function show() {
      var list = matching();
      var fragment = document.createDocumentFragment();
      list.slice(0, shown).forEach(function (player) { fragment.appendChild(row(player)); });
      while (body.firstChild) body.removeChild(body.firstChild);
      body.appendChild(fragment);
      count.textContent = (query ? list.length + " of " : "") + players.length + " players" +
        (list.length > shown ? ", the first " + shown + " shown" : "");
      noMatch.hidden = !(query && list.length === 0 && players.length > 0);
      more.hidden = list.length <= shown;
    }
    function writeLink() {
      var hash = query ? "#q=" + encodeURIComponent(query) : "";
      if (hash !== location.hash && !(hash === "" && location.hash === "#")) {
        try { history.replaceState(history.state, "", location.pathname + location.search + hash); }
        catch (e) { /* a page opened from a file may refuse */ }
      }
    }
    function readLink() {
      query = (hashParameters().q || "").trim();
      if (input.value.trim() !== query) input.value = query;
      shown = Page;
      show();
    }
    input.addEventListener("input", function () { query = input.value.trim(); shown = Page; show(); writeLink(); });
    more.addEventListener("click", function () { shown += Page; show(); });
    window.addEventListener("hashchange", readLink);
    window.addEventListener("storage", function () { watched.read(); show(); });

    function take(feed) {
      servers = Array.isArray(feed.servers) ? feed.servers.filter(function (s) { return s && typeof s === "object"; }) : [];
      players = [];
      (Array.isArray(feed.players) ? feed.players : []).forEach(function (entry) {
        if (!Array.isArray(entry) || typeof entry[0] !== "string") return;
        var player = {
          name: entry[0], folded: null, last: Number(entry[1]) || 0,
          lastServer: typeof entry[2] === "number" ? entry[2] : -1,
          most: Array.isArray(entry[3]) ? entry[3] : [],
          now: typeof entry[4] === "number" ? entry[4] : -1
        };
        players.push(player);
      });
      readLink();
    }

    fetch(feedName, { cache: "no-cache", credentials: "same-origin" }).then(function (response) {
      if (!response.ok) throw new Error("HTTP " + response.status);
      return response.json();
    }).then(function (feed) {
      take(feed);
      document.body.setAttribute("data-shown", "1");
      // Where each player is now, after every cycle, from the light feed.
      setUpLive(document.body.getAttribute("data-feed"), {
        liveState: liveState,
        what: "the list",
        apply: function (light) {
          // The players feed of the same cycle first: new players, new times.
          fetch(feedName, { cache: "no-cache", credentials: "same-origin" }).then(function (response) {
            if (!response.ok) throw new Error("HTTP " + response.status);
            return response.json();
          }).then(function (feed) {
            var keep = shown;
            take(feed);
            shown = keep;
            applyLight(light);
          }, function () { applyLight(light); });
          return false;
        }
      });
      function applyLight(light) {
          var list = Array.isArray(light.servers) ? light.servers : [];
          var index = new Map();
          servers.forEach(function (server, i) { index.set(String(server.id), i); });
          var on = new Map();
          var partial = new Set(); // servers whose names the feed cut short
          list.forEach(function (server) {
            if (!server || !index.has(String(server.id))) return;
            var at = index.get(String(server.id));
            if (server.status !== "online" || !Array.isArray(server.names)) return;
            if ((Number(server.named) || 0) > server.names.length) partial.add(at);
            server.names.forEach(function (name) { on.set(fold(String(name)), at); });
          });
          players.forEach(function (player) {
            var at = on.size ? on.get(folded(player)) : undefined;
            if (at !== undefined) {
              player.now = at;
              player.last = Math.floor(Date.parse(light.generated) / 1000) || player.last;
              player.lastServer = at;
            } else if (!partial.has(player.now)) {
              player.now = -1;
            }
          });
          show();
          news(list);
      }
    }).catch(function () {
      count.textContent = "The players could not be read.";
    });
  }

  // A button beside each connect line that copies it for the game's
  // console. Pages on plain http have no clipboard API: there the line is
  // selected and copied the old way, or the visitor is asked to press the
  // keys.
  function setUpCopy(code) {
    var button = element("button", "copy", "Copy");
    button.type = "button";
    button.title = "Copy for the game's console";
    var hint = element("span", "copyhint");
    hint.setAttribute("role", "status");
    function done(text) {
      button.textContent = text;
      setTimeout(function () { button.textContent = "Copy"; }, 1500);
    }
    function selectLine() {
      var range = document.createRange();
      range.selectNodeContents(code);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    function fallback() {
      selectLine();
      var copied = false;
      try { copied = document.execCommand("copy"); } catch (e) { copied = false; }
      if (copied) done("Copied");
      else hint.textContent = /Mac|iP(hone|ad)/.test(navigator.platform || "") ? "Press \u2318C to copy" : "Press Ctrl+C to copy";
    }
    button.addEventListener("click", function () {
      hint.textContent = "";
      var text = code.textContent || "";
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(text).then(function () { done("Copied"); }, fallback);
      } else {
        fallback();
      }
    });
    code.parentNode.insertBefore(hint, code.nextSibling);
    code.parentNode.insertBefore(button, code.nextSibling);
  }

  // The moments of the map history and the player history (written in
  // UTC beside the poller's text) in the visitor's zone, and each box says
  // which zone that is.
  function localizeBoxTimes() {
    Array.prototype.forEach.call(document.querySelectorAll(".box p.tz"), function (label) {
      var shown = null;
      Array.prototype.forEach.call(label.closest(".box").querySelectorAll("time[datetime]"), function (time) {
        var date = new Date(time.getAttribute("datetime"));
        if (isNaN(date.getTime())) return;
        time.title = "Poller's time: " + time.textContent.trim();
        time.textContent = localStamp(date);
        shown = date;
      });
      if (shown) label.textContent = "Times in " + zoneName(shown) + " (yours)";
    });
  }

  function start() {
    localizeTimes();
    localizeWeekMaps();
    localizeGraphs();
    localizeBoxTimes();
    Array.prototype.forEach.call(document.querySelectorAll("table.servers"), setUpList);
    if (document.body.classList.contains("page")) setUpPage();
    if (document.body.classList.contains("playerlist")) setUpPlayers();
    Array.prototype.forEach.call(document.querySelectorAll("code.connect"), setUpCopy);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
