// The part of jsdom's interface the build uses; the package carries no types of its own.
declare module "jsdom" {
  export class JSDOM {
    constructor(html: string);
    readonly window: { readonly document: Document };
  }
}
