import { call } from "./index-T3stBrdg.js";

document.getElementById("root").textContent = "overlay";
call("test_report", { name: "overlay", value: window.__VELMO_PLATFORM__ });
