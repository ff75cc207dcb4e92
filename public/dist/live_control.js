"use strict";
// Live control on the main page: moves each servo while its button is held
// (pointer or keyboard) and shows what the arm reports, over the WebSockets
// of the session that "/session" opened. `hooks` carries the page's own
// display functions for the system events that concern other sections.
window.griptonLiveControl = function (session, hooks) {
  const panel = document.getElementById("live-control-panel");
  panel.replaceChildren();
  const origin = (location.protocol === "https:" ? "wss://" : "ws://") + location.host;
  const url = (path, token) => origin + path + "?session=" + encodeURIComponent(session.session_token) +
    (token ? "&wstoken=" + encodeURIComponent(token) : "");
  const names = {
    base_sd: "Основание", arrow_a: "Стрела", arrow_b: "Рукоять", claw: "Клешня",
    claw_rotate: "Поворот клешни", claw_up_down: "Подъём клешни",
  };
  // What each servo reports, in words; an event not listed shows as sent.
  const states = {
    ROTATE: "вращается", STOP: "остановлен", BLOCK: "заблокирован: нажаты обе кнопки",
    ANGLE_OUT_OF_RANGE: "достигнут край диапазона",
  };
  const speed = () => Number((document.getElementById("speed") || {}).value) || 50;
  const el = (tag, props, ...children) => {
    const e = Object.assign(document.createElement(tag), props || {});
    e.append(...children);
    return e;
  };
  const link = el("p", { id: "live-status", className: "reply", role: "status" }, "подключение…");
  panel.append(link);
  let lost = false;
  const onLost = () => {
    if (lost) return;
    lost = true;
    link.textContent = "соединение с устройством потеряно: обновите страницу";
    link.classList.add("error");
  };
  const open = (path, token, onRecord) => {
    const ws = new WebSocket(url(path, token));
    ws.onclose = onLost;
    if (onRecord) ws.onmessage = (m) => { try { onRecord(JSON.parse(m.data)); } catch (e) { /* not a record */ } };
    return ws;
  };

  // ---- servos ----
  const table = el("table", { id: "servos" });
  panel.append(table);
  for (const [key, servo] of Object.entries(session.config || {})) {
    if (!servo || !servo.token) continue;
    const angle = el("output", { id: "angle-" + key }, String(servo.position));
    const note = el("span", { className: "servo-note", id: "note-" + key });
    const control = open("/connection/control", servo.token);
    const send = (kind, direction) => {
      if (control.readyState === WebSocket.OPEN) {
        control.send(JSON.stringify({ event_type: kind, direction: direction, speed_percent: speed() }));
      }
    };
    // A button rotates while held and stops on release, by pointer or by
    // Space/Enter while focused.
    const button = (label, direction, title) => {
      const b = el("button", { type: "button", title: title, id: key + (direction === 0 ? "-plus" : "-minus") }, label);
      let held = false;
      const press = () => { if (!held) { held = true; b.classList.add("held"); send("ROTATE", direction); } };
      const release = () => { if (held) { held = false; b.classList.remove("held"); send("STOP", direction); } };
      b.addEventListener("pointerdown", (e) => {
        try { b.setPointerCapture(e.pointerId); } catch (err) { /* a pointer no longer down */ }
        press();
      });
      b.addEventListener("pointerup", release);
      b.addEventListener("pointercancel", release);
      b.addEventListener("lostpointercapture", release);
      b.addEventListener("keydown", (e) => {
        if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); press(); }
      });
      b.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") { e.preventDefault(); release(); } });
      b.addEventListener("blur", release);
      return b;
    };
    table.append(el("tr", {},
      el("th", { scope: "row" }, names[key] || servo.name || key),
      el("td", {}, button("−", 1, "уменьшить угол"), button("+", 0, "увеличить угол")),
      el("td", {}, angle, "°"), el("td", {}, note)));
    open("/connection/feedback", servo.token, (f) => {
      if (f.event === "ROTATE" || f.event === "STOP" || f.event === "BLOCK" || f.event === "ANGLE_OUT_OF_RANGE") {
        angle.textContent = String(f.angle);
      }
      note.textContent = f.error && f.error.text ? f.error.text : (states[f.event] || f.event || "");
      note.classList.toggle("error", !!(f.error && f.error.type));
    });
  }

  // ---- sensor and LED ----
  const current = el("output", { id: "current-value" }, "—");
  const led = el("output", { id: "led-state" }, "—");
  const swatch = el("span", { id: "led-swatch", className: "swatch" });
  panel.append(el("p", {}, "Ток: ", current, " А"), el("p", {}, "Светодиод: ", swatch, " ", led));
  const showLed = (c) => {
    if (!c) return;
    led.textContent = c.command_type || "—";
    if (c.color) swatch.style.background = "rgb(" + c.color.R + "," + c.color.G + "," + c.color.B + ")";
  };
  showLed(session.led_executable_command);
  open("/connection/currentfeedback", "", (f) => {
    if (typeof f.current_value === "number") current.textContent = f.current_value.toFixed(3);
  });
  open("/connection/ledfeedback", "", (f) => showLed(f.led_command));

  // ---- system events ----
  const events = el("ol", { id: "system-events", "aria-live": "polite" });
  panel.append(el("h3", {}, "События"), events);
  open("/connection/systemfeedback", "", (f) => {
    const text = (f.event || "событие") + (f.error && f.error.text ? ": " + f.error.text : (f.message ? ": " + f.message : ""));
    events.prepend(el("li", {}, new Date().toLocaleTimeString() + " " + text));
    while (events.children.length > 20) events.lastChild.remove();
    if ((f.event === "SETTING_UPDATE" || f.event === "GT_DEVICE_CONFIG_UPDATE") && hooks.showSettings) {
      hooks.showSettings(f.user_settings);
    } else if (f.event === "SERVICE_RC_CHANGE_STATUS" && hooks.showServiceState) {
      hooks.showServiceState(f.service_connector_context);
    } else if (f.event === "SERVICE_RC_ERROR" && hooks.showServiceError) {
      hooks.showServiceError(f.error.text);
    } else if (f.event === "VIDEO_STREAM_ERROR" && hooks.showVideoError) {
      hooks.showVideoError(f.error.text);
    }
  });
  link.textContent = "подключено";
};
