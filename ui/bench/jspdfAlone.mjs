// The report bench's anchor: the PDF writer by itself, bundled as the page bundles it and loaded
// on demand in the same way, with none of the report's own code.
export { jsPDF } from "jspdf";
