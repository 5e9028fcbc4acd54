import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// The suite runs its files in parallel, often beside a C++ build: waits for the page are
// given room so a loaded machine is not mistaken for a fault (they end as soon as they hold).
configure({ asyncUtilTimeout: 5000 });
