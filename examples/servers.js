/* Script of the starter pages: sorting and a search box for the server list,
   a copy button for each "connect host:port" line. No library, no network,
   nothing inline, so the pages keep working under a strict
   Content-Security-Policy (script-src 'self'). Without script the list reads
   as written, in list order.

   Server text is only ever read with textContent and getAttribute and put
   back as text, never as markup, so a player's or server's name stays text.

   A link can carry a search and a sort: servers.html#q=joe&sort=players-desc
   (the column's heading in lower case, "-asc" or "-desc"). */
(function () {
  "use strict";

  function cellText(cell) {
    return cell ? (cell.textContent || "").replace(/\s+/g, " ").trim() : "";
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

  function setUpList(table) {
    var body = table.tBodies[0];
    var head = table.tHead && table.tHead.rows[0];
    if (!body || !head) return;
    var rows = Array.prototype.slice.call(body.rows);
    rows.forEach(function (row, index) { row.setAttribute("data-order", String(index)); });
    var striped = rows.some(function (row) { return row.classList.contains("gray"); });
    var state = { column: -1, descending: false, query: "" };

    // The search box goes above the list; it only exists with script.
    var search = document.createElement("div");
    search.className = "search";
    var label = document.createElement("label");
    var input = document.createElement("input");
    input.type = "search";
    input.placeholder = "Server, map or player";
    input.setAttribute("aria-label", "Search servers by name, map or player");
    input.autocomplete = "off";
    label.appendChild(input);
    var count = document.createElement("span");
    count.className = "shown";
    count.setAttribute("aria-live", "polite");
    search.appendChild(label);
    search.appendChild(count);
    var holder = table.closest(".scroll") || table;
    holder.parentNode.insertBefore(search, holder);

    function matches(row, query) {
      if (!query) return true;
      var texts = [cellText(row.querySelector("td.name a")), cellText(row.querySelector("td.map")),
                   row.getAttribute("data-who") || ""];
      return texts.some(function (text) { return text.toLowerCase().indexOf(query) >= 0; });
    }

    function show() {
      var ordered = rows.slice();
      if (state.column >= 0) {
        ordered.sort(function (a, b) {
          var result = compare(sortKey(a.cells[state.column]), sortKey(b.cells[state.column]));
          if (state.descending) result = -result;
          // Equal keys keep the list's own order.
          return result || Number(a.getAttribute("data-order")) - Number(b.getAttribute("data-order"));
        });
      }
      var visible = 0;
      ordered.forEach(function (row) {
        body.appendChild(row);
        var shown = matches(row, state.query);
        row.hidden = !shown;
        if (shown) {
          if (striped) row.classList.toggle("gray", visible % 2 === 0);
          visible++;
        }
      });
      count.textContent = state.query ? visible + " of " + rows.length + " servers" : "";
      Array.prototype.forEach.call(head.cells, function (cell, index) {
        if (index === state.column) cell.setAttribute("aria-sort", state.descending ? "descending" : "ascending");
        else cell.removeAttribute("aria-sort");
      });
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
        show();
      });
    });
    input.addEventListener("input", function () {
      state.query = input.value.trim().toLowerCase();
      show();
    });

    var wanted = hashParameters();
    if (wanted.q) {
      input.value = wanted.q;
      state.query = wanted.q.trim().toLowerCase();
    }
    if (wanted.sort) {
      var parts = /^(.*?)(?:-(asc|desc))?$/.exec(wanted.sort.toLowerCase());
      Array.prototype.forEach.call(head.cells, function (cell, index) {
        if (cellText(cell).toLowerCase() === parts[1]) {
          state.column = index;
          state.descending = parts[2] ? parts[2] === "desc" : cell.classList.contains("num");
        }
      });
    }
    show();
  }

  // A button beside each connect line that copies it for the game's console.
  function setUpCopy(code) {
    if (!navigator.clipboard) return;
    var button = document.createElement("button");
    button.type = "button";
    button.className = "copy";
    button.textContent = "Copy";
    button.title = "Copy for the game's console";
    button.addEventListener("click", function () {
      navigator.clipboard.writeText(code.textContent || "").then(function () {
        button.textContent = "Copied";
        setTimeout(function () { button.textContent = "Copy"; }, 1500);
      }, function () { button.textContent = "Select and copy"; });
    });
    code.parentNode.insertBefore(button, code.nextSibling);
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll("table.servers"), setUpList);
    Array.prototype.forEach.call(document.querySelectorAll("code.connect"), setUpCopy);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
