// Entry module of the desktop page.
import { wireModules, bootstrap } from "./app/init.js";

wireModules();
bootstrap();
